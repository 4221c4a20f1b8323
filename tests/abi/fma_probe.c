/* Built with contraction on, so that the compiler fuses both products into one
   multiply-add each: the file the no-fused-multiply-add check must reject. */
double fma_probe_scalar(double a, double b, double c) { return a * b + c; }

void fma_probe_lanes(double* restrict x, const double* restrict y, int n) {
    for (int i = 0; i < n; ++i) x[i] = x[i] * y[i] + 1.0;
}
