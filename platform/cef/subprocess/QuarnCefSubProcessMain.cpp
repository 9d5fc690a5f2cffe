// No browser runtime stands behind this helper yet: it has nothing to run.
int main() { return 0; }
