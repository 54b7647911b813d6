% block = veltrano_datablock(name, m): the rows of m as a gnuplot data block.
function block = veltrano_datablock(name, m)
  block = sprintf("$%s << EOD\n%s\nEOD\n", name, ...
                  strtrim(sprintf([repmat("%.9g ", 1, columns(m)) "\n"], m')));
end
