// The guest-workload benchmarks, built into x86bench where nasm assembled the workloads.
#pragma once

void register_workload_benchmarks();
