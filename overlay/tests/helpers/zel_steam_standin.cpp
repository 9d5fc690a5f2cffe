// Stands in for Steam's overlay library, gameoverlayrenderer.so: its interposer of the frame
// presentation.
extern "C" __attribute__((visibility("default"))) void glXSwapBuffers(void*, unsigned long) {}
