// Builds the inspect report of a frame sequence from the sequence's index: the frames found,
// missing and damaged, the union bound, and each grid over the frames with what changed.

#include <algorithm>
#include <map>

#include "Ostrel/Exception.h"
#include "OstrelVDB/VDBSequence.h"

#include "InspectReport.h"

namespace OstrelVDBInspect
{

namespace
{

using OstrelVDB::VDBSequence;

/// The value type a grid of OpenVDB's type name holds ("float" for "Tree_float_5_4_3"), as the
/// file report names it; the type name itself for a type OpenVDB does not know.
class ValueTypes
{
  public:
	const std::string &of(const std::string &typeName)
	{
		auto found = m_types.find(typeName);
		if (found == m_types.end())
		{
			std::string valueType = typeName;
			if (openvdb::GridBase::isRegistered(typeName))
			{
				valueType = openvdb::GridBase::createGrid(typeName)->valueType();
			}
			found = m_types.emplace(typeName, valueType).first;
		}
		return found->second;
	}

  private:
	std::map<std::string, std::string> m_types;
};

Imath::Box3d doubleBox(const Imath::Box3f &box)
{
	if (box.isEmpty())
	{
		return Imath::Box3d();
	}
	return Imath::Box3d(Imath::V3d(box.min), Imath::V3d(box.max));
}

SequenceGridFrame gridFrame(int frame, const VDBSequence::Grid &grid, ValueTypes &valueTypes)
{
	SequenceGridFrame g;
	g.frame = frame;
	g.valueType = valueTypes.of(grid.type);
	g.gridClass = grid.gridClass;
	g.voxelSize = grid.voxelSize;
	if (grid.hasRecordedBox)
	{
		const openvdb::Vec3i &lo = grid.recordedBoxMin, &hi = grid.recordedBoxMax;
		g.recordedBox = IndexBox{openvdb::Coord(lo.x(), lo.y(), lo.z()), openvdb::Coord(hi.x(), hi.y(), hi.z())};
	}
	if (grid.hasActiveVoxelCount)
	{
		g.recordedVoxels = grid.activeVoxelCount;
	}
	return g;
}

/// The grid's changes from one read frame to the next: compared only between frames read, so
/// that a damaged or missing frame is not taken for a grid that vanished.
void recordChange(SequenceGridReport &grid, int frame, const SequenceGridFrame *before, const SequenceGridFrame *now)
{
	if (!before && now)
	{
		grid.changes.push_back({frame, "appears", "", ""});
	}
	else if (before && !now)
	{
		grid.changes.push_back({frame, "vanishes", "", ""});
	}
	else if (before && now)
	{
		if (before->valueType != now->valueType)
		{
			grid.changes.push_back({frame, "value type", before->valueType, now->valueType});
		}
		if (before->gridClass != now->gridClass)
		{
			grid.changes.push_back({frame, "class", before->gridClass, now->gridClass});
		}
	}
}

} // namespace

bool SequenceReport::complete() const
{
	const auto sheetMade = [](const SequenceGridReport &g)
	{
		return !g.sheet || (g.sheet->error.empty() &&
		                    std::none_of(g.sheet->marks.begin(), g.sheet->marks.end(), [](const SheetMark &m) { return m.failed; }));
	};
	return error.empty() && std::all_of(frames.begin(), frames.end(), [](const SequenceFrameReport &f) { return f.error.empty(); }) &&
	       std::all_of(grids.begin(), grids.end(), sheetMade);
}

SequenceReport inspectSequence(const std::string &patternOrFrameName)
{
	return inspectSequence(patternOrFrameName, {});
}

SequenceReport inspectSequence(const std::string &patternOrFrameName,
                               const std::function<void(const VDBSequence &, SequenceReport &)> &more)
{
	SequenceReport report;
	report.pattern = patternOrFrameName;
	try
	{
		const VDBSequence sequence(patternOrFrameName);
		if (sequence.empty())
		{
			throw Ostrel::IOException("no file matches the pattern");
		}
		report.missing = sequence.missingFrames();

		ValueTypes valueTypes;
		std::map<std::string, SequenceGridReport> grids;
		std::vector<int> readFrames;
		for (const int number : sequence.frames())
		{
			const VDBSequence::Frame &frame = *sequence.frame(number);
			SequenceFrameReport f;
			f.frame = number;
			f.fileName = frame.fileName;
			f.error = clipped(frame.error);
			if (frame.error.empty())
			{
				if (frame.hasBound)
				{
					f.bound = doubleBox(frame.bound);
				}
				readFrames.push_back(number);
				for (const VDBSequence::Grid &grid : frame.grids)
				{
					SequenceGridReport &g = grids[grid.name];
					g.name = grid.name;
					g.frames.push_back(gridFrame(number, grid, valueTypes));
				}
			}
			report.frames.push_back(f);
		}

		// Each grid against the read frame before: a grid first seen after the first read frame
		// appears there; one missing from a read frame after it was seen vanishes there.
		for (auto &[name, grid] : grids)
		{
			const std::vector<SequenceGridFrame> &held = grid.frames;
			size_t next = 0;
			const SequenceGridFrame *before = nullptr;
			for (size_t r = 0; r < readFrames.size(); ++r)
			{
				const SequenceGridFrame *now = next < held.size() && held[next].frame == readFrames[r] ? &held[next++] : nullptr;
				if (r > 0)
				{
					recordChange(grid, readFrames[r], before, now);
				}
				before = now;
			}
			report.grids.push_back(std::move(grid));
		}

		try
		{
			report.bound = doubleBox(sequence.bound());
		}
		catch (const std::exception &e)
		{
			// A frame written without statistics has no recorded bounds; the rest is still worth seeing.
			report.boundError = clipped(e.what());
		}
		if (more)
		{
			more(sequence, report);
		}
	}
	catch (const std::exception &e)
	{
		SequenceReport failed;
		failed.pattern = patternOrFrameName;
		failed.error = clipped(e.what());
		return failed;
	}
	return report;
}

} // namespace OstrelVDBInspect
