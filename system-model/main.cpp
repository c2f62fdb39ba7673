// CorlithAppleModel: the system-model bridge (being built).
int main() { return 0; }
