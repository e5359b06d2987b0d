// The trivial worker: starts and exits 0.
int main(void) { return 0; }
