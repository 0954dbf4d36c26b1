## -*- texinfo -*-
## @deftypefn  {} {@var{y} =} netjac_predict (@var{net}, @var{x})
## @deftypefnx {} {[@var{y}, @var{spread}] =} netjac_predict (@var{net}, @var{x}, @var{name}, @var{value}, @dots{})
## @deftypefnx {} {[@var{y}, @var{spread}] =} netjac_predict (@var{net}, @var{x}, @var{options})
## @deftypefnx {} {[@var{y}, @var{spread}, @var{lower}, @var{upper}] =} netjac_predict (@dots{}, "interval", @var{levels})
## The outputs of a trained network for data @var{x} in the data's own units.
##
## @var{net} is what @code{netjac_train} or @code{netjac_network} returns (a trained network
## file of the command reads as one: @code{netjac_network ("trained.json")}).  The network's
## input steps are applied to @var{x}, as the command applies them, and @var{y} is in the units
## of the targets: no @code{netjac_process_inputs}, no workspace and no description to pass.
## For an ensemble (@code{net.params} numParams x K) @var{y} is the members' mean and
## @var{spread} their standard deviation about it (divisor K; zeros for one network).
##
## The data are @code{netjac_train}'s layouts.  A static network: @var{x} is inputRows x
## numSamples, one column per sample, and @var{y} outputRows x numSamples.  A network with
## delays (a series): @var{x} is inputRows x (delayStates + numTimeSteps) * numSamples, time
## slot by time slot with the first delayStates slots the history, and @var{y} outputRows x
## numTimeSteps * numSamples (time step t of sample q in column (t - 1) * numSamples + q).
##
## The options, as name/value pairs or a structure (or a structure and then pairs):
##
## @table @code
## @item feedback
## the name of the input that the network's output feeds back (as the definition names it):
## the loop is closed, and from the first time step after the history that input's rows of
## @var{x} are not read (they may be NaN); each member of an ensemble runs its own loop.  The
## units of the link follow the network's steps (what @code{netjac_feedback} works out for
## @code{netjac_simulate}).
## @item closedLoop
## true: close the loop on the input the network was trained to be fed by (a file of
## @code{netjac train --feedback}, saved in @code{net.feedback}).
## @item horizon
## H: forecast H time steps past the history of each sample, in closed loop.  @var{x} is then
## the history, delayStates + numTimeSteps slots per sample, followed by the H slots of the
## inputs that are not fed back (nothing more when every input is), and @var{y} is outputRows
## x H * numSamples.
## @item interval
## with @code{horizon}: prediction intervals at these levels in percent, e.g. [80 95]:
## @var{lower}(:, :, l) and @var{upper}(:, :, l) are the bounds of level l, in the layout of
## @var{y}, as the command's @code{simulate --interval} (quantiles of closed-loop paths driven
## by the history's resampled one-step errors, over the members; docs/cli.md).
## @item difference
## with @code{horizon}: the lag L of a network trained on its targets' changes,
## y(t) - y(t - L) (default @code{net.difference}, which a file of @code{netjac train
## --difference} keeps, else 0).  @var{x} is then the history in levels: the fed-back input's
## rows are differenced (the history loses its first L slots), and the forecast, the spread
## and each interval's paths are summed back onto the history's last levels, as the command
## forecasts such a file.  Such a network predicts forecasts only.
## @item numSamples
## the number of sequences of a series (default 1).
## @item threads
## threads of each run (0, the default: chosen from the work).
## @end table
##
## A prediction equals the command's on the same trained file: @code{netjac eval --outputs} in
## open loop, @code{netjac simulate --closed-loop --horizon H} for a forecast.  @code{netjac_save}
## writes the trained file.
##
## @example
## @group
## [net, record] = netjac_train ("my-network.json", x, t, "epochs", 50, "ensemble", 5);
## [y, spread] = netjac_predict (net, xNew);
## f = netjac_predict (narx, history, "feedback", "y", "horizon", 12);
## @end group
## @end example
## @seealso{netjac_train, netjac_network, netjac_save, netjac_simulate}
## @end deftypefn

function [y, spread, lower, upper] = netjac_predict (net, x, varargin)
  if (nargin < 2)
    error ("netjac:argumentCount", ["netjac_predict: %s given; netjac_predict takes " ...
           "the network, the data and options"], __netjac_counted__ (nargin, "input"));
  endif
  if (! (isstruct (net) && isscalar (net) && isfield (net, "definition") ...
         && isfield (net, "params")))
    error ("netjac:argumentClass", ["netjac_predict: input 1 (net) must be a network " ...
           "structure of netjac_network or netjac_train"]);
  endif
  options = __netjac_options__ ("netjac_predict", 3, varargin);
  o = struct ("feedback", "", "closedLoop", false, "horizon", 0, "numSamples", 0, "threads", 0,
              "interval", [], "difference", []);
  if (! isempty (options))
    if (! (isstruct (options) && isscalar (options)))
      error ("netjac:options", ["netjac_predict: input 3 (options) must be a scalar " ...
             "structure, [] or name/value pairs"]);
    endif
    for [value, name] = options
      if (! isfield (o, name))
        error ("netjac:options", ["netjac_predict: options has an unknown field \"%s\"; the " ...
               "fields are %s"], name, strjoin (fieldnames (o)', ", "));
      endif
      if (isempty (value))
        continue;   # the default
      endif
      switch (name)
        case "feedback"
          if (! (ischar (value) && rows (value) == 1))
            error ("netjac:options", ["netjac_predict: options.feedback must be the name of " ...
                   "an input (%s)"], strjoin (cellstr (net.inputNames), ", "));
          endif
        case "closedLoop"
          if (! ((islogical (value) || isnumeric (value)) && isscalar (value) ...
                 && any (value == [0 1])))
            error ("netjac:options", "netjac_predict: options.closedLoop must be true or false");
          endif
        case "interval"
          if (! (isnumeric (value) && isreal (value) && isvector (value) ...
                 && all (value > 0 & value < 100)))
            error ("netjac:options", ["netjac_predict: options.interval must be levels in " ...
                   "percent above 0 and below 100, e.g. [80 95]"]);
          endif
        otherwise
          if (! (isnumeric (value) && isscalar (value) && isreal (value) && value >= 0 ...
                 && value == fix (value)))
            error ("netjac:options", ["netjac_predict: options.%s must be a whole number of 0 " ...
                   "or more"], name);
          endif
      endswitch
      o.(name) = value;
    endfor
  endif
  if (isempty (o.feedback) && (o.closedLoop || o.horizon > 0))
    if (isfield (net, "feedback") && ! isempty (net.feedback))
      o.feedback = net.feedback;
    else
      error ("netjac:feedback", ["netjac_predict: a %s feeds an input from the network's " ...
             "output: name it with options.feedback (the inputs: %s)"], ...
             ifelse_text (o.horizon > 0, "forecast", "closed loop"), ...
             strjoin (cellstr (net.inputNames), ", "));
    endif
  endif
  if (! isempty (o.interval) && o.horizon == 0)
    error ("netjac:options", ["netjac_predict: options.interval gives a forecast's " ...
           "intervals: give options.horizon"]);
  endif
  if (isempty (o.difference))
    o.difference = 0;
    if (isfield (net, "difference"))
      o.difference = net.difference;
    endif
  endif
  [y, spread, lower, upper] = __netjac_predict__ (net.definition, net.params, x, ...
                                                  o.numSamples, o.feedback, o.horizon, ...
                                                  o.threads, double (o.interval), ...
                                                  o.difference);
endfunction

function t = ifelse_text (c, a, b)
  if (c)
    t = a;
  else
    t = b;
  endif
endfunction

%!shared json, x, t
%! json = ["{\"inputs\": [{\"name\": \"x\", \"size\": 2}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 3, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"h\", \"to\": \"y\"}]," ...
%!   "\"outputs\": [{\"layer\": \"y\"}]}"];
%! x = [linspace(-3, 5, 30); 10 + cos(1:30)];
%! t = sin (x(1, :)) + 0.2 * x(2, :);

## In data units: the mapped inputs through netjac_simulate give the same outputs; an
## ensemble gives its members' mean and spread.
%!test
%! net = netjac_train (json, x, t, "epochs", 8, "ensemble", 3);
%! [y, spread] = netjac_predict (net, x);
%! mapped = netjac_process_inputs (net, x);
%! [want, ~, ~, sd] = netjac_simulate (net.params, [], [], mapped, [], [], t, [], ones (1, 30), ...
%!                                     30, 1, 1, net.description, [], [], "memoryBudget", 2^26);
%! assert (y, want, 1e-12);
%! assert (spread, sd, 1e-12);
%! [one, zero] = netjac_predict (setfield (net, "params", net.params(:, 2)), x, "threads", 1);
%! assert (one, netjac_simulate (net.params(:, 2), [], [], mapped, [], [], [], [], [], 30, 1, ...
%!                               [], net.description, [], [], "memoryBudget", 2^26), 1e-12);
%! assert (zero, zeros (1, 30));

## A forecast's intervals nest about it and widen with the steps ahead; the same seed repeats.
%!test
%! narx = ["{\"inputs\": [{\"name\": \"y\", \"size\": 1, \"steps\": []}]," ...
%!   "\"layers\": [{\"name\": \"o\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"y\", \"to\": \"o\", \"delays\": [1, 2]}]," ...
%!   "\"outputs\": [{\"layer\": \"o\", \"steps\": []}]}"];
%! rand ("seed", 3);
%! s = filter (1, [1 -0.5 0.3], rand (1, 200) - 0.5);
%! net = netjac_train (narx, s, s(3:end), "epochs", 10);
%! [f, ~, lo, hi] = netjac_predict (net, s, "feedback", "y", "horizon", 6, "interval", [80 95]);
%! assert (size (lo), [1 6 2]);
%! assert (all (lo(:, :, 2) <= lo(:, :, 1) & lo(:, :, 1) < f & f < hi(:, :, 1) ...
%!              & hi(:, :, 1) <= hi(:, :, 2)));
%! assert (hi(1, end, 2) - lo(1, end, 2) > hi(1, 1, 2) - lo(1, 1, 2));
%! [~, ~, again] = netjac_predict (net, s, "feedback", "y", "horizon", 6, "interval", [80 95]);
%! assert (again, lo);

%!error <netjac_predict: options.interval gives a forecast's intervals> netjac_predict (netjac_network (json), x, "interval", 80)
%!error <netjac_predict: options.interval must be levels> netjac_predict (netjac_network (json), x, "interval", 100)
%!error <netjac_predict: input 2 \(x\) is 30 x 2; the network needs 2 rows .* it looks transposed> netjac_predict (netjac_train (json, x, t, "epochs", 1), x')
%!error <netjac_predict: options has an unknown field "horizen"> netjac_predict (netjac_network (json), x, "horizen", 3)
%!error <netjac_predict: a forecast feeds an input .*the inputs: x> netjac_predict (netjac_network (json), x, "horizon", 3)
%!error <netjac_predict: options.horizon must be a whole number> netjac_predict (netjac_network (json), x, "horizon", 2.5)
%!error <netjac_predict: input 1 \(net\)> netjac_predict (json, x)
