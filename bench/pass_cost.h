#pragma once
// The pass-cost micro-benchmarks (Google Benchmark); see pass_cost.cpp.

class QApplication;

// Runs the pass benchmarks with Google Benchmark's own arguments, then prints
// the figure lines pass_cost_live and pass_cost_recording.
int runPassCost(int argc, char** argv, QApplication& app, int passes);
