## Asserts that @var{got} has the size and the NaN places of @var{expected} and its other
## elements agree to 1e-12 of the largest magnitude (at least 1); @var{what} heads the message.
function netjac_assert_close (got, expected, what)
  assert (isequal (size (got), size (expected)), "%s has the wrong size", what);
  assert (isequal (isnan (got), isnan (expected)), "%s: NaN in other places", what);
  scale = max ([1; abs(expected(:))]);
  assert (max ([0; abs(got(:) - expected(:))]) <= 1e-12 * scale, "%s differs by %g", what, ...
          max (abs (got(:) - expected(:))));
endfunction
