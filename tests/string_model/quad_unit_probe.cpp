// Shares a function on purpose, as an inline function with external linkage that the
// compiler does not inline at -O0 is: the check of the four-sample unit must see it.
inline int shared(int x) { return x + 1; }
int probe(int x) { return shared(x); }
