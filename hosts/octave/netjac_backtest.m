## -*- texinfo -*-
## @deftypefn  {} {@var{r} =} netjac_backtest (@var{definition}, @var{series}, @var{name}, @var{value}, @dots{})
## @deftypefnx {} {@var{r} =} netjac_backtest (@var{definition}, @var{series}, @var{options})
## Rolling-origin evaluation of a network's forecasts of a series, as the command's
## @code{netjac backtest}.
##
## At each origin the network of @var{definition} (what @code{netjac_train} takes) is trained
## on the rows of @var{series} before it by @code{netjac_train}, and forecasts the
## @code{horizon} rows after it by @code{netjac_predict}; the forecasts are scored beside the
## naive (the origin's last value) and seasonal-naive forecasts by the trainer's rules, which
## the command and Python share.  @var{series} is outputRows x rows, oldest first, for a
## network whose only input is fed back.
##
## The options, as name/value pairs or a structure:
##
## @table @code
## @item feedback
## the input the network's output feeds back (required).
## @item horizon
## the steps forecast from each origin (required).
## @item origins
## rolling origins (default 5), the last @code{horizon} rows before the series' end.
## @item step
## rows between consecutive origins (default: the horizon).
## @item season
## the seasonal-naive forecast's period in rows (default 0: none).
## @item interval
## prediction intervals' levels in percent, whose coverage is scored.
## @item training
## a structure of @code{netjac_train}'s options for each origin's training.  A network whose
## only input is fed back takes the trainer's series defaults for the settings not given
## (Bayesian regularisation of the weights, @code{regularizeBiases} false; docs/cli.md), as the
## command's backtest.
## @item difference
## the lag of differenced targets: at each origin the network trains on the history's changes
## y(t) - y(t - lag) and its forecast (@code{netjac_predict}'s @code{difference}) is summed
## back onto the history's last levels.  @qcode{"auto"} (the default): lag 1 when a straight
## line explains at least half of the history's variance (the trainer's rule), else 0.
## @end table
##
## @var{r} has fields @code{origins} (the rows of history at each origin), @code{forecasts},
## @code{actual}, @code{naive} (outputRows x horizon x origins), @code{seasonal},
## @code{lower} and @code{upper} (outputRows x horizon x origins x levels), and the scores
## @code{network}, @code{naive}, @code{seasonal} (each @code{msePerStep}, @code{mse},
## @code{mae}) in @code{scores}, with @code{coverage}, one share per level.
##
## @example
## r = netjac_backtest ("narx.json", y, "feedback", "y", "horizon", 12, "season", 12, ...
##                      "interval", [80 95], "training", struct ("epochs", 50));
## [r.scores.network.mse, r.scores.naive.mse]
## @end example
## @seealso{netjac_train, netjac_predict}
## @end deftypefn

function r = netjac_backtest (definition, series, varargin)
  if (nargin < 2)
    error ("netjac:argumentCount", "netjac_backtest: %s given; it takes the definition, the series and options", __netjac_counted__ (nargin, "input"));
  endif
  options = __netjac_options__ ("netjac_backtest", 3, varargin);
  o = struct ("feedback", "", "horizon", 0, "origins", 5, "step", 0, "season", 0, ...
              "interval", [], "training", struct (), "difference", "auto");
  if (! isempty (options))
    for [value, name] = options
      if (! isfield (o, name))
        error ("netjac:options", ["netjac_backtest: options has an unknown field \"%s\"; " ...
               "the fields are %s"], name, strjoin (fieldnames (o)', ", "));
      endif
      o.(name) = value;
    endfor
  endif
  if (! (ischar (o.feedback) && ! isempty (o.feedback)))
    error ("netjac:options", "netjac_backtest: give options.feedback, the input fed back");
  endif
  if (! (isnumeric (series) && isreal (series) && ismatrix (series)))
    error ("netjac:argumentClass", "netjac_backtest: input 2 (series) must be a real matrix");
  endif
  s = double (series);
  probe = netjac_network (definition);
  D = probe.delayStates;
  ends = __netjac_backtest__ (columns (s), o.origins, o.horizon, o.step, o.season, D + 2);
  N = numel (ends);  H = o.horizon;  O = rows (s);  L = numel (o.interval);
  r.origins = ends;
  r.forecasts = zeros (O, H, N);
  r.lower = zeros (O, H, N, L);
  r.upper = zeros (O, H, N, L);
  training = o.training;
  if (all (strcmp (cellstr (probe.inputNames), o.feedback)))
    [~, defaults] = __netjac_series__ (zeros (1, 0), fieldnames (training)');
    for [value, name] = defaults
      training.(name) = value;
    endfor
  endif
  for k = 1:N
    history = s(:, 1:ends(k));
    if (ischar (o.difference) && strcmp (o.difference, "auto"))
      lag = __netjac_series__ (history, {});
    elseif (isnumeric (o.difference) && isscalar (o.difference) && o.difference >= 0 ...
            && o.difference == fix (o.difference))
      lag = o.difference;
    else
      error ("netjac:options", ["netjac_backtest: options.difference must be \"auto\" or " ...
             "a lag of 0 or more"]);
    endif
    changes = history;
    if (lag > 0)
      changes = history(:, lag + 1:end) - history(:, 1:end - lag);
    endif
    net = netjac_train (definition, changes, changes(:, D + 1:end), training);
    if (L > 0)
      [f, ~, lo, hi] = netjac_predict (net, history, "feedback", o.feedback, "horizon", H, ...
                                       "interval", o.interval, "difference", lag);
      r.lower(:, :, k, :) = reshape (lo, O, H, 1, L);
      r.upper(:, :, k, :) = reshape (hi, O, H, 1, L);
    else
      f = netjac_predict (net, history, "feedback", o.feedback, "horizon", H, ...
                          "difference", lag);
    endif
    r.forecasts(:, :, k) = f;
  endfor
  scored = __netjac_backtest__ (s, ends, r.forecasts, r.lower, r.upper, o.season);
  r.actual = scored.actual;
  r.naive = scored.naive_forecasts;
  r.seasonal = scored.seasonal_forecasts;
  r.scores = rmfield (scored, {"actual", "naive_forecasts", "seasonal_forecasts"});
endfunction

## A hand loop of netjac_train and netjac_predict at each origin, the naive forecasts and the
## MSE by hand; a network of the series' own past trains by default under Bayes, the biases
## left out.
%!test
%! narx = ["{\"inputs\": [{\"name\": \"y\", \"size\": 1, \"steps\": []}]," ...
%!   "\"layers\": [{\"name\": \"o\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"y\", \"to\": \"o\", \"delays\": [1, 2]}]," ...
%!   "\"outputs\": [{\"layer\": \"o\", \"steps\": []}]}"];
%! rand ("seed", 5);
%! y = filter (1, [1 -0.5 0.3], rand (1, 60) - 0.5) + sin ((1:60) * pi / 2);
%! r = netjac_backtest (narx, y, "feedback", "y", "horizon", 3, "origins", 2, "season", 4, ...
%!                      "interval", 80, "training", struct ("epochs", 5));
%! assert (r.origins, [54 57]);
%! squares = [];
%! for k = 1:2
%!   n = r.origins(k);
%!   net = netjac_train (narx, y(1:n), y(3:n), struct ("epochs", 5, "regularization", "bayes",
%!                                                     "regularizeBiases", false));
%!   [f, ~, lo] = netjac_predict (net, y(1:n), "feedback", "y", "horizon", 3, "interval", 80);
%!   assert (r.forecasts(:, :, k), f);
%!   assert (r.lower(:, :, k, 1), lo);
%!   assert (r.actual(:, :, k), y(n + 1:n + 3));
%!   assert (r.naive(:, :, k), repmat (y(n), 1, 3));
%!   assert (r.seasonal(:, :, k), y(n - 3:n - 1));
%!   squares = [squares; (y(n + 1:n + 3) - f) .^ 2];
%! endfor
%! assert (r.scores.network.mse, mean (squares(:)), 1e-13);
%! assert (r.scores.network.msePerStep, mean (squares, 1), 1e-13);

## A random walk with drift is differenced by default: each origin trains on the changes, and
## its forecast is the forecast of the changes summed by hand onto the last level.
%!test
%! narx = ["{\"inputs\": [{\"name\": \"y\", \"size\": 1, \"steps\": []}]," ...
%!   "\"layers\": [{\"name\": \"o\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"y\", \"to\": \"o\", \"delays\": [1, 2]}]," ...
%!   "\"outputs\": [{\"layer\": \"o\", \"steps\": []}]}"];
%! rand ("seed", 7);
%! y = cumsum (0.5 + rand (1, 80) - 0.5);
%! r = netjac_backtest (narx, y, "feedback", "y", "horizon", 4, "origins", 1, ...
%!                      "training", struct ("epochs", 5, "regularization", "none"));
%! n = r.origins(1);
%! c = diff (y(1:n));
%! net = netjac_train (narx, c, c(3:end), struct ("epochs", 5, "regularization", "none"));
%! changes = netjac_predict (net, c, "feedback", "y", "horizon", 4);
%! assert (r.forecasts(:, :, 1), y(n) + cumsum (changes), 1e-12);
%! assert (netjac_predict (net, y(1:n), "feedback", "y", "horizon", 4, "difference", 1),
%!         y(n) + cumsum (changes), 1e-12);
%! assert (all (diff (r.forecasts(:, :, 1)) > 0.3));

%!error <netjac_backtest: give options.feedback> netjac_backtest ("{}", 1:10, "horizon", 2)
%!error <options.difference must be "auto" or a lag> netjac_backtest ("{\"inputs\": [{\"name\": \"y\", \"size\": 1}], \"layers\": [{\"name\": \"o\", \"size\": 1}], \"weights\": [{\"from\": \"y\", \"to\": \"o\", \"delays\": [1]}], \"outputs\": [{\"layer\": \"o\"}]}", 1:40, "feedback", "y", "horizon", 2, "difference", "yes")
