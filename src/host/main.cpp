// farlook-host entry point (start-up lands with the options and identity work).
int main() { return 0; }
