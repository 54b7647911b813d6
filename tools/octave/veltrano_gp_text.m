% quoted = veltrano_gp_text(s): s as a gnuplot string.
function quoted = veltrano_gp_text(s)
  quoted = ['"' strrep(strrep(s, '\', '\\'), '"', '\"') '"'];
end
