// The key-repeat keeper's executable (Platform/X11Hotkeys/KeyRepeatKeeper.h):
// a process of its own, so that it outlives the program however that ends.

#include "Platform/X11Hotkeys/KeyRepeatKeeper.h"

int main(int argc, char** argv) { return quendrix::runKeyRepeatKeeper(argc, argv); }
