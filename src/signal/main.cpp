// farlook-signal entry point (the server lands with its own work).
int main() { return 0; }
