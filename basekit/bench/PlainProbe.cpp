// The same empty main without our libraries: the floor of a C++ program.
int main() { return 0; }
