## Inside Octave, whose own BLAS takes 32-bit integers under the same symbol names, the
## module's dgemm still reads 64-bit integers: a product with lda = 2^32 + 1 comes out right.
netjac_test_setup ();
A = magic (4) * magic (4);   # Octave's own dgemm, loaded and in use
assert (A(1, 1), 345);
assert (__netjac_blas_probe__ (), true);
printf ("the module's BLAS reads 64-bit integers inside Octave\n");
