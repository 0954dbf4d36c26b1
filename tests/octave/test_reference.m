## The cases written by octave_reference through the built-in host, replayed through
## netjac.oct: every output must agree bit for bit, in value and in shape.
1;

function a = read_array (f)
  h = fread (f, 3, "int64=>double");
  if (h(1) == 0)
    a = reshape (fread (f, h(2) * h(3), "double=>double"), h(2), h(3));
  else
    a = reshape (fread (f, h(2) * h(3), "int64=>int64"), h(2), h(3));
  endif
endfunction

function same = bit_identical (a, b)
  same = isequal (size (a), size (b)) ...
         && isequal (typecast (a(:), "uint64"), typecast (b(:), "uint64"));
endfunction

netjac_test_setup ();
file = getenv ("NETJAC_OCTAVE_CASES");
f = fopen (file, "rb");
assert (f >= 0, "cannot open %s", file);
cleanup = onCleanup (@() fclose (f));
n = fread (f, 1, "int64=>double");
assert (n > 0);
names = {"je", "jj", "perfs", "counts"};
for k = 1:n
  name = char (fread (f, fread (f, 1, "int64=>double"), "char=>char")');
  params = read_array (f); inputData = read_array (f); targets = read_array (f);
  errorWeights = read_array (f); masks = read_array (f); scalars = read_array (f);
  description = struct ("long", read_array (f), "double", read_array (f));
  expected = {read_array(f), read_array(f), read_array(f), read_array(f)};
  wsSize = netjac_workspace_size (description, max (1, fix (scalars(4))));
  assert (wsSize == scalars(5), "%s: workspace size %d, expected %d", name, wsSize, scalars(5));
  ws = zeros (wsSize, 1);
  got = cell (1, 4);
  [got{:}] = netjac (params, [], [], inputData, [], [], targets, errorWeights, masks, ...
                     scalars(1), scalars(2), scalars(3), description, ws, scalars(4));
  for s = 1:4
    if (! bit_identical (got{s}, expected{s}))
      error ("netjac:test", "%s: %s differs from the built-in host:\n%s\nexpected\n%s", ...
             name, names{s}, mat2str (got{s}, 17), mat2str (expected{s}, 17));
    endif
  endfor
  printf ("ok  %s\n", name);
endfor
printf ("%d cases agree with the built-in host\n", n);
