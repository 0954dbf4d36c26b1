## -*- texinfo -*-
## @deftypefn {} {@var{text} =} __netjac_counted__ (@var{n}, @var{singular})
## A count and its noun for a message, singular or plural by the count: "1 input",
## "0 inputs", "3 inputs" (as the module's messages word them).
## @end deftypefn
function text = __netjac_counted__ (n, singular)
  if (n == 1)
    text = sprintf ("%d %s", n, singular);
  else
    text = sprintf ("%d %ss", n, singular);
  endif
endfunction
