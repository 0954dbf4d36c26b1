## Trains a small network (one input, four tanh neurons, one linear output) to follow
## sin(1.5 x) by Levenberg-Marquardt, with netjac_evaluate giving J'e, J'J and the performance.
## From the repository root, with the oct-file built (or `pkg load netjac` in place of addpath):
##   octave-cli --no-gui --norc --no-history --eval \
##     'addpath (canonicalize_file_name ("build/release/octave")); run ("examples/netjac_train_example.m")'
## Prints the training performance per iteration and leaves it in `history`.
definition = ["{" ...
  "\"inputs\": [{\"name\": \"x\", \"size\": 1}]," ...
  "\"layers\": [{\"name\": \"hidden\", \"size\": 4, \"transfer\": \"HyperbolicTangent\"}," ...
  "             {\"name\": \"out\", \"size\": 1, \"transfer\": \"Linear\"}]," ...
  "\"weights\": [{\"from\": \"x\", \"to\": \"hidden\", \"kind\": \"DotProduct\"}," ...
  "              {\"from\": \"hidden\", \"to\": \"out\", \"kind\": \"DotProduct\"}]," ...
  "\"outputs\": [{\"layer\": \"out\"}]}"];
net = netjac_network (definition, [], 7);

x = linspace (-2, 2, 41);                 # one sample per column, one time step
t = sin (1.5 * x);
Q = numel (x);
## netjac_evaluate runs on every core with the symmetric J'J product; with a memory budget
## (bytes) it sizes its own workspace and block size, so those two inputs are [].
options = struct ("memoryBudget", 64 * 2^20);
evaluate = @(p) netjac_evaluate (p, [], [], x, [], [], t, [], ones (1, Q), Q, 1, 1, ...
                                 net.description, [], [], options);

p = net.params;
[je, jj, perf] = evaluate (p);
history = perf;
mu = 1e-3;
I = eye (numel (p));
for iteration = 1:40
  ## The errors are e = t - y, je = J'e and jj = J'J with J = de/dp, so the step that
  ## minimises |e + J dp|^2 + mu |dp|^2 is dp = -(jj + mu I) \ je.
  while (mu < 1e10)
    candidate = p - (jj + mu * I) \ je;
    [~, ~, trial] = evaluate (candidate);
    if (trial < perf)
      p = candidate;
      mu = max (mu / 10, 1e-12);
      break;
    endif
    mu *= 10;
  endwhile
  [je, jj, perf] = evaluate (p);
  history(end + 1) = perf;
  printf ("iteration %2d  performance %.6g  mu %.1g\n", iteration, perf, mu);
  if (perf < 1e-10 || mu >= 1e10)
    break;
  endif
endfor
printf ("sum of squared errors: %.6g at the start, %.6g after training\n", history(1), perf);
