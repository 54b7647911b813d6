% [ok, out] = veltrano_png(file, body)
%
% Draws the gnuplot commands body into the PNG file (960 x 640, headless,
% through the cairo terminal: Octave's own renderers need a display).
% ok false with gnuplot's output when it fails.
function [ok, out] = veltrano_png(file, body)
  head = sprintf(["set terminal pngcairo size 960,640 font \"DejaVu Sans,11\"\n" ...
                  "set output %s\nset grid\nset key box opaque\nset lmargin 12\n" ...
                  "set offsets graph 0, 0, 0.04, 0.04\n"], veltrano_gp_text(file));
  script = [tempname() ".gp"];
  fid = fopen(script, "w");
  fprintf(fid, "%s%s", head, body);
  fclose(fid);
  [status, out] = system(sprintf("gnuplot %s 2>&1", script));
  delete(script);
  ok = status == 0;
end
