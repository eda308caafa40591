// The benchmark groups, registered by main once the data folder is known.
#pragma once

namespace OstrelVDBBench
{

/// Opening a scene and reading its bound, against io::File and the same arithmetic.
void registerOpenBoundBenchmarks();
/// The first read of a grid, with and without touching its voxels.
void registerGridAccessBenchmarks();
/// Grid hashing against OpenVDB's writers, the reference MurmurHash3 and both combined; and
/// appendRaw throughput.
void registerHashBenchmarks();
/// Peak resident growth while hashing a grid.
void registerHashMemoryBenchmarks();
/// Costs that must not grow with the file: unchanged-object and scene hashes, copying, bound.
void registerConstantCostBenchmarks();
/// The grid hash's pipelined and sequential paths against the hash chain alone, their peak memory,
/// and the first object hash of many grids on a cold TBB pool.
void registerPipelinedHashBenchmarks();
/// Several threads on one shared object.
void registerConcurrencyBenchmarks();
/// The scan before a file is parsed and the walk before a grid's first read, against the
/// OpenVDB calls they guard.
void registerValidationBenchmarks();
/// A frame sequence indexed in one call against plain opens of every frame; its refresh.
void registerSequenceIndexBenchmarks();

} // namespace OstrelVDBBench
