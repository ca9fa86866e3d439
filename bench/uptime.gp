# The large-counter rows of velkarin-bench --csv, as a small PNG:
#   gnuplot -c bench/uptime.gp build/linux/bench/uptime.csv docs/uptime.png
if (ARGC < 2) {
  print "usage: gnuplot -c uptime.gp UPTIME.CSV OUT.PNG"
  exit status 2
}
set terminal pngcairo size 720,420 font "sans,10"
set output ARG2
set datafile separator ","
set datafile columnheaders
set title "Error of the result as the time-stamp counter grows (scripted: 2445.414 MHz for one second)"
set xlabel "Time-stamp counter at the start of the second (log2)"
set ylabel "|error| (ppm, log scale)"
set logscale y
set format y "10^{%L}"
set yrange [0.001:1e7]
set xrange [30:64]
set xtics 32,4,64
set grid ytics xtics
set key top left Left reverse
plot ARG1 using 1:(abs($4)) with linespoints lw 2 pt 7 \
       title "ProcSpeedCalc: 64-bit difference of the readings", \
     ARG1 using 1:(abs($6)) with linespoints lw 2 pt 5 \
       title "each reading rounded to float first, for comparison", \
     0.5 with lines dt 2 lc rgb "gray40" title "0.5 ppm"
