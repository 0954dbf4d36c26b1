## netjac_train follows the command's trajectory: the same definition, data and seeds through
## `netjac train --json --save` and through netjac_train give the same training MSE at every
## epoch (to 1e-12 relative), the same stop and the same parameters, for a static and a series
## network, with and without Bayesian regularisation (alpha, beta and gamma too).
1;

function write_csv (file, header, rows)
  f = fopen (file, "w");
  fprintf (f, "%s\n", header);
  fprintf (f, [repmat("%.17g,", 1, columns (rows) - 1) "%.17g\n"], rows.');
  fclose (f);
endfunction

function lines = command_epochs (out)
  lines = {};
  for line = strsplit (out, "\n")
    if (strncmp (line{1}, "{\"epoch\"", 8))
      lines{end + 1} = jsondecode (line{1});
    endif
  endfor
endfunction

function assert_rel (got, want, what)
  assert (abs (got - want) <= 1e-12 * max (abs (want), realmin), ...
          "%s: %.17g against the command's %.17g", what, got, want);
endfunction

function h = csv_header (n)
  h = strjoin (arrayfun (@(k) sprintf ("c%d", k), 1:n, "UniformOutput", false), ",");
endfunction

netjac_test_setup ();
command = getenv ("NETJAC_COMMAND");
assert (exist (command, "file") == 2, "no netjac command: %s", command);
dir = tempname ();
mkdir (dir);
unwind_protect
  static = ["{\"inputs\": [{\"name\": \"x\", \"size\": 2}]," ...
    "\"layers\": [{\"name\": \"h\", \"size\": 5, \"transfer\": \"HyperbolicTangent\"}," ...
    "{\"name\": \"y\", \"size\": 1}]," ...
    "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"h\", \"to\": \"y\"}]," ...
    "\"outputs\": [{\"layer\": \"y\"}]}"];
  Q = 60;
  xs = [sin(1:Q); cos(0.7 * (1:Q))];
  ts = xs(1, :) .* xs(2, :) + 0.1 * sin (3 * (1:Q));
  series = ["{\"inputs\": [{\"name\": \"u\", \"size\": 1}]," ...
    "\"layers\": [{\"name\": \"h\", \"size\": 4, \"transfer\": \"HyperbolicTangent\"}," ...
    "{\"name\": \"y\", \"size\": 1}]," ...
    "\"weights\": [{\"from\": \"u\", \"to\": \"h\", \"delays\": [0, 1, 2]}," ...
    "{\"from\": \"h\", \"to\": \"y\"}], \"outputs\": [{\"layer\": \"y\"}]}"];
  D = 2;  T = 80;
  u = sin (0.3 * (1:D + T)) + 0.2 * cos (1.1 * (1:D + T));
  y = [0, 0, 0.8 * u(D + 1:end) .* u(D:end - 1) - 0.3 * u(1:T)];   # history targets unused
  cases = {
    ## name, definition, layout, inputData, targets, CSV rows, extra command options, options
    "static", static, "static", xs, ts, [xs; ts].', "", struct()
    "static, bayes", static, "static", xs, ts, [xs; ts].', "--regularization bayes", ...
        struct("regularization", "bayes")
    "series", series, "series", u, y(D + 1:end), [u; y].', "", struct()
    "series, bayes", series, "series", u, y(D + 1:end), [u; y].', "--regularization bayes", ...
        struct("regularization", "bayes")
  };
  for c = 1:rows (cases)
    [name, definition, layout, inputData, targets, rowsCsv, extra, options] = cases{c, :};
    netFile = fullfile (dir, "net.json");
    f = fopen (netFile, "w");  fputs (f, definition);  fclose (f);
    dataFile = fullfile (dir, "data.csv");
    write_csv (dataFile, csv_header (columns (rowsCsv)), rowsCsv);
    saved = fullfile (dir, "trained.json");
    [status, out] = system (sprintf (["'%s' train '%s' --data '%s' --layout %s --init-seed 1 " ...
                                      "--epochs 30 --json --save '%s' %s"], ...
                                     command, netFile, dataFile, layout, saved, extra));
    assert (status == 0, "%s: the command failed:\n%s", name, out);
    want = command_epochs (out);
    trainedFile = jsondecode (fileread (saved));

    options.initSeed = 1;
    options.epochs = 30;
    [net, record] = netjac_train (netFile, inputData, targets, options);
    assert (numel (record.trainMse) == numel (want), "%s: %d epochs, the command %d", name, ...
            numel (record.trainMse) - 1, numel (want) - 1);
    for k = 1:numel (want)
      assert_rel (record.trainMse(k), want{k}.train, sprintf ("%s, epoch %d", name, k - 1));
      if (isfield (want{k}, "gamma"))
        assert_rel (record.gamma(k), want{k}.gamma, sprintf ("%s, gamma of epoch %d", name, k - 1));
        assert_rel (record.alpha(k), want{k}.alpha, sprintf ("%s, alpha of epoch %d", name, k - 1));
        if (isempty (want{k}.logEvidence))  # null: not defined
          assert (isnan (record.logEvidence(k)), "%s, log evidence of epoch %d", name, k - 1);
        else
          assert_rel (record.logEvidence(k), want{k}.logEvidence, ...
                      sprintf ("%s, log evidence of epoch %d", name, k - 1));
        endif
      endif
    endfor
    assert (strcmp (record.stop, trainedFile.training.stop), "%s: stop %s, the command's %s", ...
            name, record.stop, trainedFile.training.stop);
    scale = max (abs (trainedFile.params));
    assert (max (abs (net.params - trainedFile.params)) <= 1e-10 * scale, ...
            "%s: the parameters differ by %g", name, max (abs (net.params - trainedFile.params)));
    ## The trained network maps its inputs by the default steps fitted to the data: the
    ## command's outputs on the data file are Octave's on the mapped inputs.
    assert (net.inputSteps, "%s: no input steps by default", name);
    outFile = fullfile (dir, "outputs.csv");
    [status, out] = system (sprintf ("'%s' simulate '%s' --data '%s' --layout %s -q --outputs '%s'", ...
                                     command, saved, dataFile, layout, outFile));
    assert (status == 0, "%s: the command's simulate failed:\n%s", name, out);
    want = dlmread (outFile, ",", 1, 0)(:, 1).';
    mapped = netjac_process_inputs (net, inputData);
    assert (max (abs (mapped(:) - inputData(:))) > 0.01, "%s: the mapping is the identity", name);
    QT = [columns(targets), 1];             # numSamples, numTimeSteps
    if (strcmp (layout, "series"))
      QT = fliplr (QT);
    endif
    got = netjac_simulate (net.params, [], [], mapped, [], [], [], [], [], QT(1), QT(2), [], ...
                           net.description, [], [], struct ("memoryBudget", 2^26));
    assert (max (abs (got - want)) <= 1e-12 * max (abs (want)), ...
            "%s: Octave's outputs differ from the command's by %g", name, max (abs (got - want)));
    printf ("%-14s %2d epochs, training MSE %.6g -> %.6g as the command\n", name, ...
            record.epochs, record.trainMse(1), record.trainMse(end));
  endfor

  ## A forecast past the data: netjac_simulate's options.horizon on the trained file's
  ## parameters gives the command's `simulate --closed-loop --horizon` (the outside input u
  ## from the rows after the history, whose targets are empty), for two sequences.
  narx = ["{\"inputs\": [{\"name\": \"u\", \"size\": 1}, {\"name\": \"y\", \"size\": 1, \"stepsOf\": \"out\"}]," ...
    "\"layers\": [{\"name\": \"h\", \"size\": 4, \"transfer\": \"HyperbolicTangent\"}," ...
    "{\"name\": \"out\", \"size\": 1}]," ...
    "\"weights\": [{\"from\": \"u\", \"to\": \"h\", \"delays\": [0, 1]}," ...
    "{\"from\": \"y\", \"to\": \"h\", \"delays\": [1, 2]}, {\"from\": \"h\", \"to\": \"out\"}]," ...
    "\"outputs\": [{\"layer\": \"out\"}]}"];
  D = 2;  T = 40;  H = 7;  Q = 2;
  n = D + T + H;
  u = [sin(0.3 * (1:n)); cos(0.2 * (1:n))];        # sequence q in row q
  y = zeros (Q, n);
  for k = 3:n
    y(:, k) = 0.6 * y(:, k - 1) - 0.2 * y(:, k - 2) + u(:, k) + 5;
  endfor
  netFile = fullfile (dir, "narx.json");
  f = fopen (netFile, "w");  fputs (f, narx);  fclose (f);
  ## The history for training; the forecast's file adds the rows after it.
  trainFile = fullfile (dir, "narx.csv");
  dataFile = fullfile (dir, "narx-future.csv");
  for file = {trainFile, dataFile}
    f = fopen (file{1}, "w");
    fprintf (f, "u,y\n");
    for q = 1:Q
      if (q > 1)
        fprintf (f, "\n");
      endif
      fprintf (f, "%.17g,%.17g\n", [u(q, 1:D + T); y(q, 1:D + T)]);
      if (strcmp (file{1}, dataFile))
        fprintf (f, "%.17g,\n", u(q, D + T + 1:n));
      endif
    endfor
    fclose (f);
  endfor
  saved = fullfile (dir, "narx-trained.json");
  [status, out] = system (sprintf (["'%s' train '%s' --data '%s' --feedback y --init-seed 2 " ...
                                    "--epochs 15 -q --save '%s'"], command, netFile, trainFile, saved));
  assert (status == 0, "forecast: the command's training failed:\n%s", out);
  forecastFile = fullfile (dir, "forecast.csv");
  [status, out] = system (sprintf (["'%s' simulate '%s' --data '%s' --closed-loop --horizon %d " ...
                                    "-q --outputs '%s'"], command, saved, dataFile, H, forecastFile));
  assert (status == 0, "forecast: the command's simulate failed:\n%s", out);
  ## H rows per sequence, one after the other, each its step number, then the forecast of y.
  want = dlmread (forecastFile, ",", 1, 0)(:, 2);
  ## The same network in Octave (its steps fitted to the same history), the command's
  ## parameters; the data slot by slot, the Q sequences side by side in each slot.
  slots = @(m) reshape (m, 1, []);
  history = [slots(u(:, 1:D + T)); slots(y(:, 1:D + T))];
  net = netjac_train (netFile, history, slots (y(:, D + 1:D + T)), ...
                      struct ("numSamples", Q, "epochs", 0));
  net.params = jsondecode (fileread (saved)).params;
  ## netjac_network reads the trained file itself: its fitted steps and its parameters.
  loaded = netjac_network (saved);
  ## (jsondecode may round a decimal to a neighbouring double; the trainer reads them as the
  ## command does.)
  assert (isequal (loaded.description, net.description));
  assert (max (abs (loaded.params - net.params)) <= 4 * eps * max (abs (net.params)));
  net.params = loaded.params;
  x = netjac_process_inputs (net, [history, [slots(u(:, D + T + 1:n)); NaN(1, H * Q)]]);
  got = netjac_simulate (net.params, [], [], x, [], [], [], [], [], Q, T, [], net.description, ...
                         [], [], struct ("feedback", netjac_feedback (net, [2 2]), ...
                                         "horizon", H, "memoryBudget", 2^26));
  got = reshape (reshape (got, Q, H).', [], 1);      # sequence by sequence, as the file
  assert (max (abs (got - want)) <= 1e-9 * max (abs (want)), ...
          "forecast: Octave's differs from the command's by %g", max (abs (got - want)));
  printf ("forecast       %d steps of %d sequences as the command\n", H, Q);

  ## Warnings a user needs: numSamples given for a network without delays (its columns then
  ## read as sequences, split in time order), and fewer known targets than parameters.
  x = [linspace(-1, 1, 12); linspace(1, -1, 12) .^ 2];
  t = [sin(x(1, :)); x(2, :)];
  lastwarn ("");
  netjac_train (netjac_tanh_definition (), x, t, struct ("numSamples", 3, "epochs", 1));
  [text, id] = lastwarn ();
  assert (id, "netjac:numSamples");
  assert (! isempty (strfind (text, "12 columns are read as 3 sequences of 4 time steps")), text);
  lastwarn ("");
  few = t;
  few(:, 3:end) = NaN;
  netjac_train (netjac_tanh_definition (), x, few, struct ("epochs", 1, "split", [1 0 0]));
  [text, id] = lastwarn ();
  assert (id, "netjac:fewTargets");
  assert (! isempty (strfind (text, "holds 4 known target values, fewer than the network's 17")), ...
          text);
  printf ("warnings       numSamples without delays, fewer targets than parameters\n");

  ## A constant input row takes the range [v - 1, v + 1], as in every host (a zero width would
  ## scale its initial weights by 1e12).
  raw = ['{"inputs": [{"name": "x", "size": 2, "steps": []}], "layers": [{"name": "y", ' ...
         '"size": 1}], "weights": [{"from": "x", "to": "y"}], "outputs": [{"layer": "y", ' ...
         '"steps": []}]}'];
  net = netjac_train (raw, [5 5 5 5; 0 1 2 3], [0 1 2 3], struct ("epochs", 1, "split", [1 0 0]));
  assert (jsondecode (net.definition).inputs(1).range, [4 6; 0 3]);
  printf ("input ranges   a constant row gets a unit half-width\n");

  ## The same bits on any thread count: 91 parameters on 4000 samples make several chunks of
  ## samples for the evaluation's threads to share.
  wide = ['{"inputs": [{"name": "x", "size": 1}], "layers": [{"name": "h", "size": 30, ' ...
          '"transfer": "HyperbolicTangent"}, {"name": "y", "size": 1}], "weights": ' ...
          '[{"from": "x", "to": "h"}, {"from": "h", "to": "y"}], "outputs": [{"layer": "y"}]}'];
  x = linspace (-2, 2, 4000);
  t = sin (2 * x) + 0.1 * x .^ 2;
  one = netjac_train (wide, x, t, struct ("epochs", 15, "threads", 1)).params;
  for threads = {3, 7, []}
    options = struct ("epochs", 15);
    if (! isempty (threads{1}))
      options.threads = threads{1};
    endif
    assert (isequal (netjac_train (wide, x, t, options).params, one), ...
            "threads %s: other parameters than on one thread", num2str (threads{1}));
  endfor
  printf ("threads        1, 3, 7 and the default train the same bits\n");
unwind_protect_cleanup
  confirm_recursive_rmdir (false, "local");
  rmdir (dir, "s");
end_unwind_protect
