"""The road benchmark (bench/road_bench.py): roads, run, analyse, report."""
