## Whole calls on the linear neuron: je and jj against finite differences of the module's own
## perfs, one block size against another, the empty output shapes, and inputs that Octave
## stores in other forms (ranges, sparse matrices).
netjac_test_setup ();
[d, p] = netjac_linear_neuron ();
Q = 9;
x = sin (1:Q) + 0.05 * (1:Q);
t = cos (0.4 * (1:Q));
perf = @(p) netjac (p, [], [], x, [], [], t, [], ones (1, Q), Q, 1, 1, d, ...
                    zeros (netjac_workspace_size (d, 4), 1), 4);
[je, jj, perfs, counts] = netjac (p, [], [], x, [], [], t, [], ones (1, Q), Q, 1, 1, d, ...
                                  zeros (netjac_workspace_size (d, 4), 1), 4);
perfOf = @(p) nthargout (3, perf, p);
assert (counts, Q);
## perfs is the sum of squared errors, quadratic in the parameters of a linear neuron:
## its gradient is 2 je and its Hessian 2 jj, which central differences give exactly up to
## rounding.
h = 1e-3;
n = numel (p);
E = eye (n) * h;
g = zeros (n, 1);
H = zeros (n);
for i = 1:n
  g(i) = (perfOf (p + E(:, i)) - perfOf (p - E(:, i))) / (2 * h);
  for j = 1:n
    H(i, j) = (perfOf (p + E(:, i) + E(:, j)) - perfOf (p + E(:, i) - E(:, j)) ...
               - perfOf (p - E(:, i) + E(:, j)) + perfOf (p - E(:, i) - E(:, j))) / (4 * h^2);
  endfor
endfor
assert (2 * je, g, 1e-8);
assert (2 * jj, H, 1e-6);

## The block size changes only the order of summation.
for b = [1 2 9 20]
  ws = zeros (netjac_workspace_size (d, b), 1);
  [jeb, jjb, perfsb, countsb] = netjac (p, [], [], x, [], [], t, [], ones (1, Q), Q, 1, 1, ...
                                        d, ws, b);
  assert (jeb, je, 1e-12);
  assert (jjb, jj, 1e-12);
  assert (perfsb, perfs, 1e-12);
  assert (countsb, counts);
endfor

## Ranges and sparse storage are read as their full values (copies the adapter
## keeps alive for the whole call).
ws = zeros (netjac_workspace_size (d, 3), 1);
xr = 0:0.25:2;
m = ones (1, Q);
[je1, jj1, perfs1] = netjac (p, [], [], full (xr), [], [], t, [], m, Q, 1, 1, d, ws, 3);
[je2, jj2, perfs2] = netjac (sparse (p), [], [], xr, [], [], sparse (t), [], ...
                             sparse (m), Q, 1, 1, d, sparse (ws), 3:3);
assert (isequal ({je1, jj1, perfs1}, {je2, jj2, perfs2}));

## Empty shapes: numMasks 0 gives 1 x 0 perfs and counts; numParams 0 gives 0 x 1 and 0 x 0.
[je, jj, perfs, counts] = netjac (p, [], [], x, [], [], t, [], [], Q, 1, 0, d, ws, 3);
assert (size (perfs), [1 0]);
assert (size (counts), [1 0]);
assert (size (jj), [2 2]);
d0 = d;
d0.long(7 + 1 + 1) = 0;       # numParams
d0.long(59 + 4 + 1) = 0;      # bias not learned
d0.long(64 + 13 + 1) = 0;     # weight not learned (both values still come from params)
[je, jj, perfs, counts] = netjac (p, [], [], x, [], [], t, [], ones (1, Q), Q, 1, 1, d0, ws, 3);
assert (size (je), [0 1]);
assert (size (jj), [0 0]);
assert (counts, Q);

## No samples: zeros in their shapes; one output asked for is fine.
[je, jj, perfs, counts] = netjac (p, [], [], [], [], [], [], [], [], 0, 1, 2, d, [], 3);
assert (isequal (je, zeros (2, 1)) && isequal (jj, zeros (2)) && isequal (perfs, zeros (1, 2)));
je = netjac (p, [], [], x, [], [], t, [], ones (1, Q), Q, 1, 1, d, ws, 3);
assert (size (je), [2 1]);
printf ("whole calls agree with finite differences and across block sizes\n");
