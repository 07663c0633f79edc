# Requests/s and CPU per request of each peer, from bench/report.py's summary.tsv.
# Usage: gnuplot -e "datafile='...'; outfile='...'; conns='32'" bench/chart.gp
set terminal pngcairo noenhanced size 1000,520 font ",10"
set output outfile
if (!exists("conns")) conns = "32"
set multiplot layout 1,2 title "GET /hello?x=1, ".conns." connections, 127.0.0.1"
set style fill solid 0.8 border -1
set boxwidth 0.7
set xtics rotate by -35 nomirror
set grid ytics
set yrange [0:*]
set title "requests/s (median of rounds)"
plot datafile using 1:3:xtic(2) with boxes lc rgb "#3a7bd5" notitle
set title "CPU us per request (whole peer)"
plot datafile using 1:4:xtic(2) with boxes lc rgb "#d5793a" notitle
unset multiplot
