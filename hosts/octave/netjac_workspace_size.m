## -*- texinfo -*-
## @deftypefn {} {@var{n} =} netjac_workspace_size (@var{description}, @var{blockSize})
## Return the smallest workspace, in doubles, of a network description evaluated blockSize samples at a time.
##
## Pass @code{zeros (@var{n}, 1)} as the workspace (input 14) of @code{netjac},
## @code{netjac_evaluate} or @code{netjac_simulate} with the same @var{blockSize} (input 15).
## @var{description} is @code{net.description} of @code{netjac_network}.  Bad inputs raise
## @qcode{"netjac:argumentCount"}, @qcode{"netjac:argumentClass"}, @qcode{"netjac:scalar"} or
## @qcode{"netjac:blockSize"}, and an inconsistent description the errors of @code{netjac}.
## @seealso{netjac, netjac_evaluate, netjac_network}
## @end deftypefn

function n = netjac_workspace_size (varargin)
  n = __netjac_workspace_size__ (varargin{:});
endfunction

%!shared d
%! d = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 2}]," ...
%!   "\"layers\": [{\"name\": \"y\", \"size\": 3}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"y\"}], \"outputs\": [{\"layer\": \"y\"}]}"]).description;

## The size grows with the block size by the same amount per sample, and a workspace of
## that size is enough for the call while one element less is not.
%!test
%! n = arrayfun (@(b) netjac_workspace_size (d, b), 1:4);
%! assert (all (diff (n) == n(2) - n(1)) && n(2) > n(1));
%! p = zeros (9, 1);  x = ones (2, 4);  t = zeros (3, 4);
%! netjac (p, [], [], x, [], [], t, [], ones (3, 4), 4, 1, 1, d, zeros (n(4), 1), 4);
%! fail ("netjac (p, [], [], x, [], [], t, [], ones (3, 4), 4, 1, 1, d, zeros (n(4) - 1, 1), 4)", ...
%!       "workspace");

%!error <netjac_workspace_size: 1 input given> netjac_workspace_size (d)
%!error <netjac_workspace_size: input 2 \(blockSize\) is 0> netjac_workspace_size (d, 0)
%!error <netjac_workspace_size: input 2 \(blockSize\) must be a real numeric scalar> netjac_workspace_size (d, "a")
%!error <netjac_workspace_size: input 1 \(description\) must be a non-empty structure> netjac_workspace_size (5, 2)
%!error <netjac_workspace_size: the description has no field "long"> netjac_workspace_size (rmfield (d, "long"), 2)

%!demo
%! ## The workspace in doubles, and in MB, for a few block sizes of a 10-20-1 network.
%! net = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 10}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 20, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"h\", \"to\": \"y\"}]," ...
%!   "\"outputs\": [{\"layer\": \"y\"}]}"]);
%! for B = [1 64 1024]
%!   n = netjac_workspace_size (net.description, B);
%!   printf ("blockSize %5d: %8d doubles, %.2f MB\n", B, n, 8 * n / 2^20);
%! endfor
