// Linked into a shared object with a library's whole archive and -Wl,--no-undefined, so that a call the
// library may not make (GL, EGL, Qt) fails the build instead of landing silently.
