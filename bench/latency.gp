# p50 and p99 latency, and requests/s, against the number of connections, for
# nginx + FastCGI (1 thread) and ours, from bench/report.py's sweep-summary.tsv
# (columns: connections; fcgi1 p50 ms, p99 ms, req/s; lum p50 ms, p99 ms, req/s).
# Usage: gnuplot -e "datafile='...'; outfile='...'" bench/latency.gp
set terminal pngcairo noenhanced size 1000,520 font ",10"
set output outfile
set datafile missing "?"
set multiplot layout 1,2 title "GET /hello?x=1 against the number of connections, 127.0.0.1"
set logscale x 2
set xrange [0.7:*]
set xtics 2 nomirror
set xlabel "connections"
set grid xtics ytics mytics
set key top left
set title "latency (ms, log scale)"
set logscale y
set format y "%g"
plot datafile using 1:3 with linespoints lw 2 pt 7 lc rgb "#d5793a" title "nginx + FastCGI p99", \
     datafile using 1:2 with linespoints lw 2 pt 6 dt 2 lc rgb "#d5793a" title "nginx + FastCGI p50", \
     datafile using 1:6 with linespoints lw 2 pt 7 lc rgb "#3a7bd5" title "ours p99", \
     datafile using 1:5 with linespoints lw 2 pt 6 dt 2 lc rgb "#3a7bd5" title "ours p50"
set title "requests/s"
unset logscale y
set yrange [0:*]
set format y "%.0f"
plot datafile using 1:4 with linespoints lw 2 pt 7 lc rgb "#d5793a" title "nginx + FastCGI", \
     datafile using 1:7 with linespoints lw 2 pt 7 lc rgb "#3a7bd5" title "ours"
unset multiplot
