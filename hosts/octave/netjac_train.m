## -*- texinfo -*-
## @deftypefn  {} {[@var{net}, @var{record}] =} netjac_train (@var{definition}, @var{inputData}, @var{targets})
## @deftypefnx {} {[@var{net}, @var{record}] =} netjac_train (@var{definition}, @var{inputData}, @var{targets}, @var{options})
## @deftypefnx {} {[@var{net}, @var{record}] =} netjac_train (@dots{}, @var{name}, @var{value}, @dots{})
## Train a layered network by Levenberg-Marquardt, optionally with Bayesian regularisation, on data held in matrices.
##
## @var{definition} is what @code{netjac_network} takes (a JSON file name or the JSON text),
## or a network structure that @code{netjac_network} or @code{netjac_train} returned: training
## then continues from its parameters and keeps its processing steps.  A definition is
## completed from the data as the @code{netjac} command does it: inputs without a range take
## the range of their rows, and outputs that give no processing steps are scaled to [-1, 1]
## by a min-max map fitted to the targets, and inputs that give none by a min-max map to
## [-1, 1] fitted to their rows (@code{"steps": []} keeps raw units).  @var{inputData} is in data
## units, and so are the data of @code{netjac_predict (net, x)}, which gives the trained
## network's outputs in the targets' units; @code{netjac_evaluate} and @code{netjac_simulate}
## read the inputs as the network does, so for them the data go through
## @code{netjac_process_inputs (net, x)} first.
##
## The data are the command's CSV layouts as matrices.  A static network (no delays):
## @var{inputData} is inputRows x numSamples (one column per sample) and @var{targets}
## outputRows x numSamples.  A network with delays (a series): @var{inputData} is
## inputRows x (delayStates + numTimeSteps) * numSamples and @var{targets} outputRows x
## numTimeSteps * numSamples, in the layout of @code{netjac_network} and @code{netjac} (time
## slot by time slot, the first delayStates slots the history); numSamples, the number of
## sequences, is @code{options.numSamples} (default 1).  NaN marks an unknown target.
##
## @var{options} is a structure whose fields are the command's training options in lower
## camel case, or the same as name/value pairs (after the structure, or alone:
## @code{netjac_train (def, x, t, "epochs", 30, "verbose", true)}, a pair overriding the
## structure's field); every field is optional (an empty value is the default) and an unknown
## field is refused by name:
##
## @table @code
## @item epochs
## the epoch limit (100).
## @item goal, minGradient, mu, muDecrease, muIncrease, muMax, maxFail
## the Levenberg-Marquardt stops and constants (0, 1e-10, 0.001, 0.1, 10, 1e10, 6).
## @item regularization
## @qcode{"none"} (the default) or @qcode{"bayes"}; with it @code{bayesTolerance} (1e-6),
## @code{regularizeBiases} (true), @code{regularized} (one 0 or 1 per parameter) and
## @code{bayesGroups} (true: one alpha per group of weights; false: one alpha for all).
## @item alpha
## weight decay without bayes (0): minimise the squared errors plus alpha times the sum of
## squares of the weights (not the biases), as scikit-learn's MLPRegressor's alpha.
## @item minValidation
## early stopping needs this many known validation values (20); with fewer, bayes trains
## instead (with @code{alpha} above 0, the weight decay alone).
## @item split, splitSeed
## the training, validation and test fractions of the known targets ([0.7 0.15 0.15]; under
## bayes all training unless given) and the seed of their shuffle (1).
## @item splitMode
## how the known targets are cut: @qcode{"block"} in time order (training first, then
## validation, then test), @qcode{"interleaved"} (the sets spread evenly over time) or
## @qcode{"random"} (shuffled by splitSeed); by default block for a series and random for a
## static network.
## @item initSeed
## the seed of the initial parameters of a definition (1).
## @item ensemble
## K networks trained on the same sets, member k from the initial parameters of seed
## initSeed + k - 1 (1: a single network).  Each member is the single training of its seed,
## bit for bit; small networks train side by side, one per thread.  @code{net.params} is then
## numParams x K, one member per column, which @code{netjac_simulate} runs as the members'
## mean (and their spread); @var{record} is member 1's, with every member's own in
## @code{record.members} and the MSE of the members' mean per set in
## @code{record.ensembleMse}.  A network of K members trained on goes on as K.
## @item threads, blockSize, symmetric
## the evaluation: threads of each call (0: chosen from the work), samples per block (0: the
## largest that fits the trainer's workspace budget), one symmetric update for J'J (true).
## @item verbose
## true: one progress line per epoch.
## @item numSamples
## the number of sequences of a series (above).
## @end table
##
## With the same settings and seeds the result is that of @code{netjac train} on the same data
## (for example @code{netjac train net.json --data data.csv --init-seed 1 --epochs 30} and
## @code{netjac_train ("net.json", x, t, struct ("initSeed", 1, "epochs", 30))}).
##
## @var{net} is what @code{netjac_network} returns, with the trained parameters in
## @code{net.params} and the fitted steps written out in @code{net.definition}.  @var{record}
## has @code{stop} (the stop reason: @qcode{"goal"}, @qcode{"epochs"}, @qcode{"gradient"},
## @qcode{"mu"}, @qcode{"validation"}, @qcode{"regularization"} or @qcode{"interrupted"}),
## @code{stopText}, @code{epochs}, @code{bestEpoch} (the epoch whose parameters were kept),
## @code{startKept} (true when the starting parameters were kept although epochs ran: no epoch
## lowered the validation MSE, an untrained network; a warning says so too),
## @code{weightsPruned} (true when Bayesian regularisation pruned every weight, also when
## trained again from the same start with the first steps unregularised: an untrained
## network, the fit that of its biases alone; the warning @qcode{"netjac:weightsPruned"}),
## @code{regularization} (the one in force: @qcode{"bayes"} also where a validation set of
## fewer known values than @code{minValidation}, 20, was too small to stop on), and
## one element per epoch from 0 (the start) of @code{epoch}, @code{trainMse},
## @code{validationMse}, @code{testMse} (NaN for an empty set), @code{mu} and
## @code{gradient}; with bayes also @code{alpha}, @code{beta}, @code{gamma} and
## @code{logEvidence} (the log evidence ln p(D | alpha, beta, network), larger for a network
## better supported by the same data; NaN at epoch 0 and where the Hessian is not positive
## definite; its last element is that of the kept parameters).
##
## Ctrl-C stops the training and returns the best parameters so far (@code{record.stop} is
## @qcode{"interrupted"}).  Refused settings raise @qcode{"netjac:setting"} naming the field
## (@qcode{"options.muMax must be at least options.mu"}), other bad options
## @qcode{"netjac:options"}, data of the wrong size @qcode{"netjac:data"} and a bad definition
## @qcode{"netjac:definition"}; every message starts with the function's name.
##
## @example
## @group
## x = linspace (-1, 1, 50);
## [net, record] = netjac_train ("my-network.json", x, sin (3 * x), struct ("epochs", 30));
## printf ("%s after %d epochs, training MSE %g\n", record.stop, record.epochs, ...
##         record.trainMse(end));
## y = netjac_predict (net, x);             # the outputs, in the targets' units
## netjac_save (net, "trained.json");       # for the command, Python and netjac_network
## @end group
## @end example
## @seealso{netjac_predict, netjac_save, netjac_network, netjac_process_inputs, netjac_evaluate, netjac_simulate}
## @end deftypefn

function [net, record] = netjac_train (definition, inputData, targets, varargin)
  if (nargin < 3)
    error ("netjac:argumentCount", ...
           "netjac_train: %s given; netjac_train takes 3 or more (definition, inputData, targets, options)", ...
           __netjac_counted__ (nargin, "input"));
  endif
  options = __netjac_options__ ("netjac_train", 4, varargin);
  start = [];
  if (isstruct (definition) && isscalar (definition) && isfield (definition, "definition") ...
      && isfield (definition, "params"))
    text = definition.definition;
    start = definition.params;
  elseif (isstruct (definition))
    error ("netjac:argumentClass", ["netjac_train: input 1 (definition) is a structure " ...
           "without the fields definition and params of netjac_network's"]);
  else
    text = __netjac_definition_text__ (definition, "netjac_train");
  endif
  ## A network of K members (one per column of params) goes on as an ensemble of K.
  if (columns (start) > 1 && ! (isstruct (options) && isfield (options, "ensemble")))
    if (isempty (options))
      options = struct ();
    endif
    options.ensemble = columns (start);
  endif
  [trained, params, record] = __netjac_train__ (text, start, inputData, targets, options);
  net = netjac_network (trained);
  net.params = params;
endfunction

%!shared json, x, t
%! json = ["{\"inputs\": [{\"name\": \"x\", \"size\": 1}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 4, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"h\", \"to\": \"y\"}]," ...
%!   "\"outputs\": [{\"layer\": \"y\"}]}"];
%! x = linspace (-1, 1, 40);
%! t = sin (2.5 * x);

## Inputs in data units are mapped by the fitted default steps: the module, fed the mapped
## inputs, gives the recorded training MSE; fed the raw data, it does not.
%!test
%! u = 3 * x + 5;
%! [net, r] = netjac_train (json, u, t, struct ("epochs", 10, "split", [1 0 0]));
%! assert (net.inputSteps);
%! mse = @(in) sumsq (t - netjac_simulate (net.params, [], [], in, [], [], [], [], [], 40, 1, ...
%!                    [], net.description, [], [], struct ("memoryBudget", 2^26))) / 40;
%! assert (netjac_process_inputs (net, u), x, 1e-13);
%! assert (mse (netjac_process_inputs (net, u)), r.trainMse(r.bestEpoch + 1), -1e-12);
%! assert (mse (u) > 2 * r.trainMse(r.bestEpoch + 1));

## A validation set of 6 values is too small to stop on: Bayes trains instead and says so.
%!test
%! [~, r] = netjac_train (json, x, t, struct ("epochs", 5));
%! assert (r.regularization, "bayes");
%! assert (isfield (r, "alpha") && ! r.startKept && ! r.weightsPruned);
%! [~, r] = netjac_train (json, x, t, struct ("epochs", 5, "minValidation", 6));
%! assert (r.regularization, "none");

## options.alpha is the trainer's weight decay: it costs training error; refused under bayes.
%!test
%! [n0, r0] = netjac_train (json, x, t, struct ("epochs", 10, "split", [1 0 0]));
%! [n1, r1] = netjac_train (json, x, t, struct ("epochs", 10, "split", [1 0 0], "alpha", 1));
%! assert (r1.trainMse(end) > r0.trainMse(end));
%!error <options.alpha must be 0 under bayes>
%! netjac_train (json, x, t, struct ("alpha", 1, "regularization", "bayes"));

## Training lowers the MSE; the record has a value per epoch; the network runs in netjac.
%!test
%! [net, r] = netjac_train (json, x, t, struct ("epochs", 20, "split", [1 0 0]));
%! assert (r.epochs <= 20 && numel (r.trainMse) == r.epochs + 1);
%! assert (r.trainMse(end) < 0.05 * r.trainMse(1));
%! assert (all (isnan (r.validationMse)));
%! ws = zeros (netjac_workspace_size (net.description, 40), 1);
%! [~, ~, perf, count] = netjac (net.params, [], [], x, [], [], t, [], ones (1, 40), 40, 1, 1, ...
%!                               net.description, ws, 40);
%! assert (perf / count, r.trainMse(r.bestEpoch + 1), -1e-12);

## A network struct continues from its parameters: the first epoch starts where it ended.
%!test
%! opts = struct ("epochs", 5, "split", [1 0 0]);
%! [net, r] = netjac_train (json, x, t, opts);
%! [again, r2] = netjac_train (net, x, t, opts);
%! assert (r2.trainMse(1), r.trainMse(end), -1e-12);
%! assert (isfield (r2, "alpha"), false);

## Bayesian regularisation records alpha, beta, gamma and the log evidence.
%!test
%! [~, r] = netjac_train (json, x, t, struct ("epochs", 5, "regularization", "bayes"));
%! assert (isfield (r, "alpha") && numel (r.gamma) == r.epochs + 1);
%! assert (all (r.gamma(2:end) > 0 & r.gamma(2:end) <= 13));
%! assert (numel (r.logEvidence) == r.epochs + 1 && isnan (r.logEvidence(1)));
%! assert (all (isfinite (r.logEvidence(2:end))));

## Every setting the trainer refuses is refused before training, named as options.<name>.
%!test
%! bad = {"epochs", -1; "goal", -1; "minGradient", -1; "mu", 0; "muDecrease", 2;
%!        "muIncrease", 0.5; "muMax", 1e-6; "maxFail", 1.5; "regularization", "ridge";
%!        "bayesTolerance", -1; "regularizeBiases", 2; "split", [1 1 1]; "splitSeed", -1;
%!        "initSeed", 1.5; "threads", -1; "blockSize", -1; "symmetric", 3;
%!        "regularized", [1 2]; "epochs", "ten"; "mu", NaN};
%! for k = 1:rows (bad)
%!   try
%!     netjac_train (json, x, t, struct (bad{k, 1}, bad{k, 2}));
%!     error ("options.%s = %s was accepted", bad{k, 1}, disp (bad{k, 2}));
%!   catch err
%!     assert (err.identifier, "netjac:setting");
%!     assert (strncmp (err.message, ["netjac_train: options." bad{k, 1}], ...
%!                      numel (bad{k, 1}) + 22), err.message);
%!   end_try_catch
%! endfor

## An ensemble of 3: member k is the single training of initSeed + k - 1, bit for bit;
## netjac_simulate runs the members' mean, their spread and the sums of the mean.
%!test
%! opts = struct ("epochs", 6, "initSeed", 4, "split", [0.8 0.2 0]);
%! [net, r] = netjac_train (json, x, t, setfield (opts, "ensemble", 3));
%! assert (size (net.params), [net.numParams, 3]);
%! assert (numel (r.members), 3);
%! mapped = netjac_process_inputs (net, x);
%! run = @(p) netjac_simulate (p, [], [], mapped, [], [], [], [], [], 40, 1, [], ...
%!                             net.description, [], [], struct ("memoryBudget", 2^26));
%! each = zeros (3, 40);
%! for k = 1:3
%!   [alone, ra] = netjac_train (json, x, t, setfield (opts, "initSeed", 3 + k));
%!   assert (net.params(:, k), alone.params);
%!   assert (r.members(k).trainMse, ra.trainMse);
%!   each(k, :) = run (alone.params);
%! endfor
%! assert (r.trainMse, r.members(1).trainMse);
%! m = ones (1, 40);
%! [y, perfs, counts, spread] = netjac_simulate (net.params, [], [], mapped, [], [], t, [], ...
%!   m, 40, 1, 1, net.description, [], [], struct ("memoryBudget", 2^26));
%! assert (y, sum (each) / 3, 1e-15);
%! assert (spread, std (each, 1), 1e-12);
%! assert ([perfs, counts], [sumsq(t - y), 40], -1e-13);
%! assert (run (net.params), y);
%! [~, ~, ~, zero] = netjac_simulate (net.params(:, 1), [], [], mapped, [], [], t, [], m, ...
%!   40, 1, 1, net.description, [], [], struct ("memoryBudget", 2^26));
%! assert (zero, zeros (1, 40));
%! ## Trained on, the K members go on as K.
%! [again, r2] = netjac_train (net, x, t, setfield (opts, "epochs", 1));
%! assert (columns (again.params), 3);
%! assert (r2.members(2).trainMse(1), r.members(2).trainMse(r.members(2).bestEpoch + 1), -1e-12);

%!error <netjac_evaluate: input 1 \(params\) is 3 x 2, the parameters of an ensemble of 2 networks> netjac_evaluate (ones (3, 2), [], [], 1, [], [], 1, [], 1, 1, 1, 1, struct (), [], 1)
%!error <netjac_train: options has an unknown field "epoch"> netjac_train (json, x, t, struct ("epoch", 3))
%!error <netjac_train: options has an unknown field "epoch"> netjac_train (json, x, t, struct ("epoch", []))
%!error <netjac_train: options.muMax must be at least options.mu> netjac_train (json, x, t, struct ("mu", 10, "muMax", 1))
%!error <netjac_train: options.regularization> netjac_train (json, x, t, struct ("regularization", "ridge"))
## The split modes cut the same counts differently; the first epoch's validation MSE shows it.
%!test
%! modes = {"block", "interleaved", "random"};
%! v = zeros (1, 3);
%! for k = 1:3
%!   [~, r] = netjac_train (json, x, t, struct ("epochs", 0, "splitMode", modes{k}));
%!   v(k) = r.validationMse(1);
%! endfor
%! assert (numel (unique (v)), 3);
%! [~, r] = netjac_train (json, x, t, struct ("epochs", 0));
%! assert (r.validationMse(1), v(3));  # a static network splits at random by default

%!error <netjac_train: options.splitMode must be block, interleaved or random, not "blocks"> netjac_train (json, x, t, struct ("splitMode", "blocks"))
%!error <netjac_train: options.split> netjac_train (json, x, t, struct ("split", [0.5 0.5 0.5]))
%!error <netjac_train: options.epochs> netjac_train (json, x, t, struct ("epochs", -1))
%!error <netjac_train: input 3 \(targets\) is 2 x 40> netjac_train (json, x, [t; t])
%!error <netjac_train: input 2 \(inputData\) is 1 x 39> netjac_train (json, x(1:39), t)
%!error <netjac_train: 2 inputs given> netjac_train (json, x)
%!error <netjac_train: input 2 \(inputData\) is 40 x 1; .* it looks transposed> netjac_train (json, x', t)
%!error <netjac_train: input 3 \(targets\) is 40 x 1; .* it looks transposed> netjac_train (json, x, t')
%!error <netjac_train: the option "epochs" \(input 6\) has no value after it> netjac_train (json, x, t, "verbose", false, "epochs")
%!error <netjac_train: options has an unknown field "epoch"> netjac_train (json, x, t, "epoch", 3)

## Name/value pairs are the structure's fields, and override it.
%!test
%! [a, ra] = netjac_train (json, x, t, struct ("epochs", 3, "initSeed", 2));
%! [b, rb] = netjac_train (json, x, t, "epochs", 3, "initSeed", 2);
%! [c, rc] = netjac_train (json, x, t, struct ("epochs", 9, "initSeed", 2), "epochs", 3);
%! assert (a.params, b.params);
%! assert (a.params, c.params);
%! assert (rc.epochs, ra.epochs);
%!error <netjac_train: input 1 \(definition\)> netjac_train (5, x, t)

%!demo
%! ## A tanh network learns sin (2.5 x), with progress lines, then is used through netjac_simulate.
%! json = ["{\"inputs\": [{\"name\": \"x\", \"size\": 1}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 4, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"h\", \"to\": \"y\"}]," ...
%!   "\"outputs\": [{\"layer\": \"y\"}]}"];
%! x = linspace (-1, 1, 40);  t = sin (2.5 * x);
%! [net, record] = netjac_train (json, x, t, struct ("epochs", 15, "verbose", true));
%! printf ("%s: %s\n", record.stop, record.stopText);
%! y = netjac_simulate (net.params, [], [], netjac_process_inputs (net, x), [], [], [], ...
%!                      [], [], 40, 1, [], net.description, [], [], ...
%!                      struct ("memoryBudget", 2^26));
%! printf ("largest error %.3g\n", max (abs (y - t)));
