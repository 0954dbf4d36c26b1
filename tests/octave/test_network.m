## Networks from JSON definitions (netjac_network, over the builder): the description runs in
## netjac, je matches finite differences of the performance, a bad definition names its
## field, and the training example lowers its performance.
netjac_test_setup ();
definition = netjac_tanh_definition ();
net = netjac_network (definition);
assert (isa (net.description.long, "int64"));
assert ([net.numParams, net.inputRows, net.outputRows], [2*3 + 3 + 3*2 + 2, 2, 2]);
assert (sum ([net.paramBlocks.count]), net.numParams);
assert (size (net.params), [net.numParams 1]);

## The same definition from a file, with another seed: same description, other parameters.
file = [tempname() ".json"];
f = fopen (file, "w");
fputs (f, definition);
fclose (f);
net2 = netjac_network (file, [], 2);
delete (file);
assert (isequal (net2.description, net.description));
assert (! isequal (net2.params, net.params));

## je = J'e is half the gradient of the sum of squared errors.
Q = 8;
x = [sin(1:Q); cos(0.5 * (1:Q))];
t = [0.3 * (1:Q) - 1; cos(1:Q)];
ws = zeros (netjac_workspace_size (net.description, 3), 1);
call = @(p) netjac (p, [], [], x, [], [], t, [], ones (2, Q), Q, 1, 1, net.description, ws, 3);
[je, jj, perf, count] = call (net.params);
assert (count, 2 * Q);
assert (jj, jj', 0);
g = zeros (net.numParams, 1);
h = 1e-6;
for i = 1:net.numParams
  e = zeros (net.numParams, 1);
  e(i) = h;
  g(i) = (nthargout (3, call, net.params + e) - nthargout (3, call, net.params - e)) / (2 * h);
endfor
assert (2 * je, g, 1e-6 * max (1, norm (g)));

netjac_assert_error ("a bad definition", ...
  @() netjac_network ("{\"layers\": [{\"name\": \"a\", \"size\": 1, \"transfer\": \"Nope\"}], \"outputs\": []}"), ...
  "netjac:definition", "layers[0].transfer");

## The training example: Levenberg-Marquardt with netjac lowers the performance a lot.
example = fullfile (fileparts (mfilename ("fullpath")), "..", "..", "examples", ...
                    "netjac_train_example.m");
evalc ("run (example)");
assert (numel (history) > 5);
assert (all (diff (history) <= 0), "the training performance rose");
assert (history(end) < 1e-2 * history(1), "training did not lower the performance enough");
printf ("networks from definitions run, and training lowers the performance %.3g -> %.3g\n", ...
        history(1), history(end));
