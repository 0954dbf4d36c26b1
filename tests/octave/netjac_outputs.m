## Calls @var{f} (@var{varargin}@{:@}) with @var{n} outputs requested, and drops them.
function netjac_outputs (n, f, varargin)
  out = cell (1, n);
  [out{:}] = f (varargin{:});
endfunction
