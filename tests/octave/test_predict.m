## netjac_predict on a network that netjac_train trained and netjac_save wrote equals the
## command's outputs on that file: `netjac eval --outputs` for a static network and an
## ensemble (with its spread), `netjac simulate --closed-loop --horizon` for a NARX forecast of
## two sequences (to 1e-12 relative). netjac_network reads the file back as the same network.
1;

function write_text (file, text)
  f = fopen (file, "w");
  fputs (f, text);
  fclose (f);
endfunction

function v = column (file, name)
  ## The column `name` of a CSV file with a header (blank lines between sequences skipped).
  lines = strsplit (strtrim (fileread (file)), "\n");
  header = strsplit (lines{1}, ",");
  c = find (strcmp (header, name));
  assert (numel (c) == 1, "%s has no column %s: %s", file, name, lines{1});
  v = [];
  for line = lines(2:end)
    if (! isempty (strtrim (line{1})))
      fields = strsplit (line{1}, ",");
      v(end + 1) = str2double (fields{c});
    endif
  endfor
endfunction

function assert_rel (got, want, what)
  err = max (abs (got(:) - want(:)));
  assert (numel (got) == numel (want) && err <= 1e-12 * max (abs (want(:))), ...
          "%s: Octave's differ from the command's by %g", what, err);
endfunction

netjac_test_setup ();
command = getenv ("NETJAC_COMMAND");
assert (exist (command, "file") == 2, "no netjac command: %s", command);
dir = tempname ();
mkdir (dir);
unwind_protect
  ## A static network on data in raw units (the default steps scale them), single and an
  ## ensemble of 3.
  static = ["{\"inputs\": [{\"name\": \"x\", \"size\": 2}]," ...
    "\"layers\": [{\"name\": \"h\", \"size\": 5, \"transfer\": \"HyperbolicTangent\"}," ...
    "{\"name\": \"y\", \"size\": 1}]," ...
    "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"h\", \"to\": \"y\"}]," ...
    "\"outputs\": [{\"layer\": \"y\"}]}"];
  Q = 60;
  x = [3 * sin(1:Q) + 10; 50 * cos(0.7 * (1:Q))];
  t = 100 + 20 * sin (x(1, :)) .* cos (x(2, :) / 50);
  dataFile = fullfile (dir, "data.csv");
  f = fopen (dataFile, "w");
  fprintf (f, "x1,x2,t\n");
  fprintf (f, "%.17g,%.17g,%.17g\n", [x; t]);
  fclose (f);
  for K = [1 3]
    net = netjac_train (static, x, t, "epochs", 20, "ensemble", K, "initSeed", 2);
    saved = fullfile (dir, sprintf ("static-%d.json", K));
    netjac_save (net, saved);
    outFile = fullfile (dir, "outputs.csv");
    [status, out] = system (sprintf ("'%s' eval '%s' --data '%s' --outputs '%s' --spread -q", ...
                                     command, saved, dataFile, outFile));
    assert (status == 0, "eval of the saved file failed:\n%s", out);
    [y, spread] = netjac_predict (net, x);
    assert_rel (y, column (outFile, "output1"), sprintf ("static, %d members", K));
    assert_rel (spread, column (outFile, "output1_sd"), sprintf ("spread of %d members", K));
    assert (K == 1 || max (spread) > 0, "an ensemble without spread");
    again = netjac_network (saved);
    assert (isequal (again.params, net.params) && isequal (again.description, net.description));
    assert (isequal (netjac_predict (again, x), y));
    printf ("static, %d member%s: %d outputs as the command's eval\n", K, "s"(K > 1), Q);
  endfor

  ## A NARX model of two sequences: trained in open loop on the history, saved with its
  ## feedback input, and forecast H steps on in closed loop from the outside input's future.
  narx = ["{\"inputs\": [{\"name\": \"u\", \"size\": 1}, {\"name\": \"y\", \"size\": 1, \"stepsOf\": \"out\"}]," ...
    "\"layers\": [{\"name\": \"h\", \"size\": 4, \"transfer\": \"HyperbolicTangent\"}," ...
    "{\"name\": \"out\", \"size\": 1}]," ...
    "\"weights\": [{\"from\": \"u\", \"to\": \"h\", \"delays\": [0, 1]}," ...
    "{\"from\": \"y\", \"to\": \"h\", \"delays\": [1, 2]}, {\"from\": \"h\", \"to\": \"out\"}]," ...
    "\"outputs\": [{\"layer\": \"out\"}]}"];
  D = 2;  T = 40;  H = 7;  Q = 2;
  n = D + T + H;
  u = [sin(0.3 * (1:n)); cos(0.2 * (1:n))];        # sequence q in row q
  yq = zeros (Q, n);
  for k = 3:n
    yq(:, k) = 0.6 * yq(:, k - 1) - 0.2 * yq(:, k - 2) + u(:, k) + 5;
  endfor
  slots = @(m) reshape (m, 1, []);                # slot by slot, the sequences side by side
  history = [slots(u(:, 1:D + T)); slots(yq(:, 1:D + T))];
  for K = [1 3]
    net = netjac_train (narx, history, slots (yq(:, D + 1:D + T)), "numSamples", Q, ...
                        "epochs", 15, "ensemble", K);
    saved = fullfile (dir, sprintf ("narx-%d.json", K));
    netjac_save (net, saved, "feedback", "y");
    seriesFile = fullfile (dir, "series.csv");
    f = fopen (seriesFile, "w");
    fprintf (f, "u,y\n");
    for q = 1:Q
      if (q > 1)
        fprintf (f, "\n");
      endif
      fprintf (f, "%.17g,%.17g\n", [u(q, 1:D + T); yq(q, 1:D + T)]);
      fprintf (f, "%.17g,\n", u(q, D + T + 1:n));
    endfor
    fclose (f);
    forecastFile = fullfile (dir, "forecast.csv");
    [status, out] = system (sprintf (["'%s' simulate '%s' --data '%s' --closed-loop " ...
                                      "--horizon %d --spread -q --outputs '%s'"], ...
                                     command, saved, seriesFile, H, forecastFile));
    assert (status == 0, "the command's forecast failed:\n%s", out);
    future = [slots(u(:, D + T + 1:n)); NaN(1, H * Q)];      # y's rows are not read
    [f, spread] = netjac_predict (net, [history, future], "feedback", "y", "horizon", H, ...
                                  "numSamples", Q);
    assert (size (f), [1, H * Q]);
    ## The file lists each sequence's H rows together; Octave's columns are step by step.
    bySequence = @(v) reshape (reshape (v, Q, H).', 1, []);
    assert_rel (bySequence (f), column (forecastFile, "y"), sprintf ("forecast, %d members", K));
    assert_rel (bySequence (spread), column (forecastFile, "y_sd"), "the forecast's spread");
    ## The file keeps the feedback input: closedLoop alone finds it.
    loaded = netjac_network (saved);
    assert (loaded.feedback, "y");
    assert (isequal (netjac_predict (loaded, [history, future], "closedLoop", true, ...
                                     "horizon", H, "numSamples", Q), f));
    printf ("NARX, %d member%s: a forecast of %d steps of %d sequences as the command's\n", K, ...
            "s"(K > 1), H, Q);
  endfor
unwind_protect_cleanup
  confirm_recursive_rmdir (false, "local");
  rmdir (dir, "s");
end_unwind_protect
