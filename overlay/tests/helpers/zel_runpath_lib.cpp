// The library zel_runpath_game finds through its RUNPATH only.
extern "C" __attribute__((visibility("default"))) int zel_runpath_value() { return 42; }
