// The walk of points grids' leaf buffers: every points file OpenVDB's writers make passes it and
// then opens, reads, touches every attribute value and hashes; damage to the layout OpenVDB's
// points reader trusts is refused with openvdb::IoError, each damaged case in a forked child.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openvdb/io/Stream.h>
#include <openvdb/openvdb.h>

#include <tbb/global_control.h>

#include "ChildProcess.h"
#include "DamageCase.h"
#include "FileProbe.h"
#include "io/FileScan.h"
#include "io/TreeWalk.h"
#include "PointsTestFiles.h"
#include "Ostrel/CapturingMessageHandler.h"
#include "OstrelVDB/VDBObject.h"
#include "VDBTestFiles.h"

using namespace OstrelVDBTest;
using ::testing::HasSubstr;

namespace
{

// Applies to the child that writes and measures a source file as well as to the children that read
// one.
const unsigned g_caseTimeoutSeconds = 30;

// Overwrites fileName with all the grids under one set of io::COMPRESS_ flags. The compression is
// set before write, because write is what applies it to the grids' buffers.
void writeCompressed(const std::string &fileName, const openvdb::GridPtrVec &grids, uint32_t compression)
{
	openvdb::io::File file(fileName);
	file.setCompression(compression);
	file.write(grids);
	file.close();
}

bool runCommand(const std::string &command)
{
	// Zero is the one result taken for success, so a missing command, a failed run and a shell
	// that could not start all give false. The command's own output is discarded, to keep it out
	// of the test log.
	return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A writer of valid points files; false when the writer is not installed.
struct PointsWriter
{
	// Becomes part of the gtest case name, so it must be unique in the table and hold only
	// letters, digits or underscores.
	const char *name;
	// Writes a complete file at fileName. A result of false makes the test skip this writer
	// instead of failing.
	std::function<bool(const std::string &fileName)> write;
};

// Also the flags of the files the damage and tile cases start from, so the byte positions computed
// for those cases hold for files written this way.
const uint32_t g_blosc = openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK;

// writeCompressed returns nothing, so the short lambdas use the comma operator to return true
// after it. The vdb_tool entries first ask the shell for the command, and && keeps the conversion
// from running when it is not there.
const PointsWriter g_writers[] = {
    {"EveryCodecBlosc",
     [](const std::string &f) { return writeCompressed(f, {makePointsGridWithAttributes("points", 600)}, g_blosc), true; }},
    {"EveryCodecZip",
     [](const std::string &f)
     {
	     writeCompressed(f, {makePointsGridWithAttributes("points", 600)}, openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK);
	     return true;
     }},
    {"EveryCodecUncompressed", [](const std::string &f)
     { return writeCompressed(f, {makePointsGridWithAttributes("points", 600)}, openvdb::io::COMPRESS_NONE), true; }},
    {"EmptyLeafSharingTheDescriptor",
     [](const std::string &f)
     {
	     writeCompressed(f, {makePointsGridWithAttributes("points", 300, 0, ExtraLeaf::EmptySharingTheDescriptor)}, g_blosc);
	     return true;
     }},
    {"LeafWithoutAttributes",
     [](const std::string &f)
     {
	     writeCompressed(f, {makePointsGridWithAttributes("points", 300, 0, ExtraLeaf::EmptyWithoutAttributes)}, g_blosc);
	     return true;
     }},
    {"LeafWithoutAttributesZip",
     [](const std::string &f)
     {
	     writeCompressed(f, {makePointsGridWithAttributes("points", 300, 0, ExtraLeaf::EmptyWithoutAttributes)}, openvdb::io::COMPRESS_ZIP);
	     return true;
     }},
    // A leaf's strided array of more than a page, and attributes of several pages.
    {"ManyPages",
     [](const std::string &f) { return writeCompressed(f, {makePointsGridWithAttributes("points", 40000, 90000)}, g_blosc), true; }},
    {"SeveralPointsGrids",
     [](const std::string &f)
     {
	     openvdb::FloatGrid::Ptr box = makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.0f);
	     // A points grid with no leaves at all: touchEveryValue gives 0 for it, which the test
	     // accepts only because its leaf count is 0 too.
	     openvdb::points::PointDataGrid::Ptr empty = openvdb::points::PointDataGrid::create();
	     empty->setName("none");
	     writeVDB(f, {makePointsGrid("plain", 200), box, makePointsGridWithAttributes("points", 300), empty});
	     return true;
     }},
    {"StreamedEndingInPoints",
     [](const std::string &f)
     {
	     std::ofstream out(f, std::ios::binary);
	     // A stream records no grid offsets in the file, so the points grid is put last, where its
	     // layout can be walked when the file opens.
	     openvdb::io::Stream(out).write(
	         {makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.0f), makePointsGridWithAttributes("points", 300)});
	     return true;
     }},
    {"VdbTool16Bits", [](const std::string &f)
     { return runCommand("command -v vdb_tool") && runCommand("vdb_tool -sphere d=32 r=1 -ls2mesh -points2vdb -write " + f); }},
    {"VdbTool8Bits", [](const std::string &f)
     { return runCommand("command -v vdb_tool") && runCommand("vdb_tool -sphere d=24 r=1 -ls2mesh -points2vdb bits=8 -write " + f); }},
    {"VdbTool32Bits", [](const std::string &f)
     { return runCommand("command -v vdb_tool") && runCommand("vdb_tool -sphere d=24 r=1 -ls2mesh -points2vdb bits=32 -write " + f); }},
};

// Found by gtest through the argument's namespace. Without it a failing case would print the
// struct as raw bytes.
void PrintTo(const PointsWriter &writer, std::ostream *out)
{
	*out << writer.name;
}

// Reads every value of every array the way a host does: through the leaf's offsets and
// OpenVDB's handles, and through each array's own writer, which reads all its data.
size_t touchEveryValue(const openvdb::points::PointDataGrid &grid)
{
	using namespace openvdb::points;
	// Not a count of attributes but evidence of reading: each value read adds to it, so the reads
	// have a result that the caller can compare with 0.
	size_t values = 0;
	for (auto leaf = grid.tree().cbeginLeaf(); leaf; ++leaf)
	{
		// A leaf cleared of its points keeps arrays of one element, which OpenVDB's own check
		// takes for a mismatch.
		if (leaf->pointCount() > 0)
		{
			leaf->validateOffsets();
		}
		const AttributeSet &set = leaf->attributeSet();
		const AttributeSet::Descriptor &descriptor = set.descriptor();
		for (size_t i = 0; i < set.size(); ++i)
		{
			const AttributeArray &array = *set.getConst(i);
			// Brings in data whose loading OpenVDB may have delayed, so that the reads below work
			// on values in memory.
			array.loadData();
			std::ostringstream bytes;
			// The second argument asks for transient arrays too, which would otherwise write
			// nothing. This also covers the arrays of a leaf without points, over which the index
			// loop below makes no step.
			array.write(bytes, true);
			values += bytes.str().size() > 0;
			const openvdb::NamePair &type = array.type();
			// Visits the points of inactive voxels as well as those of active ones.
			for (auto index = leaf->beginIndexAll(); index; ++index)
			{
				// A type is a pair of value type and codec. Comparing only the first part sends
				// every codec of a value type through the same handle, which finds the array's
				// codec itself.
				if (type.first == "vec3s")
				{
					AttributeHandle<openvdb::Vec3f> handle(array);
					// The stride is the number of values each point has: a point of stride 3 is
					// read at k = 0, 1 and 2 and adds 3 if all are finite.
					for (openvdb::Index k = 0; k < handle.stride(); ++k)
					{
						values += std::isfinite(handle.get(*index, k).x());
					}
				}
				else if (type.first == "float")
				{
					AttributeHandle<float> handle(array);
					for (openvdb::Index k = 0; k < handle.stride(); ++k)
					{
						values += std::isfinite(handle.get(*index, k));
					}
				}
				else if (type == StringAttributeArray::attributeType())
				{
					// The array holds only indices; the strings themselves are in the descriptor's
					// metadata, which the handle therefore needs. The 1 added below makes an empty
					// string count as read.
					StringAttributeHandle handle(array, descriptor.getMetadata());
					values += handle.get(*index).size() + 1;
				}
				else if (type.first == "int32")
				{
					values += AttributeHandle<int32_t>(array).get(*index) != 0;
				}
			}
		}
		// Group membership is held as single bits in group arrays, which none of the typed
		// branches above decodes, so it is read here by group name. Each point in a group adds 1.
		for (const auto &[group, offset] : descriptor.groupMap())
		{
			const GroupHandle handle = leaf->groupHandle(group);
			for (auto index = leaf->beginIndexAll(); index; ++index)
			{
				values += handle.get(*index);
			}
		}
	}
	return values;
}

class ValidPointsFileTest : public ::testing::TestWithParam<PointsWriter>
{
  protected:
	TemporaryDirectory m_directory;
};

// Takes the file first through scanFile and checkTopology on a plain descriptor and then through
// VDBObject, so that a failure shows whether the walk or the later read rejected a valid file.
TEST_P(ValidPointsFileTest, PassesTheWalkAndReadsTouchesAndHashesThroughout)
{
	initializeOpenVDB();
	const std::string fileName = m_directory.file("valid.vdb");
	if (!GetParam().write(fileName))
	{
		GTEST_SKIP() << GetParam().name << ": the writer is not installed";
	}

	const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	// Declared outside the assertion because the macro encloses its statement in a block of its
	// own, where a variable would end.
	OstrelVDB::FileScan scan;
	ASSERT_NO_THROW(scan = OstrelVDB::scanFile(fd, fileName));
	for (size_t i = 0; i < scan.grids.size(); ++i)
	{
		// EXPECT and not ASSERT, so that one refused grid does not hide the others and the
		// descriptor is still closed below.
		EXPECT_NO_THROW(OstrelVDB::checkTopology(fd, scan, i, fileName)) << scan.grids[i].name;
	}
	::close(fd);

	Ostrel::MessageHandler::Scope quiet(std::make_shared<Ostrel::CapturingMessageHandler>());
	const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
	size_t pointsGrids = 0;
	for (const std::string &name : object->gridNames())
	{
		// The const reference selects the const findGrid, which leaves the object unmodified. The
		// non-const one is kept for the copy further down.
		const OstrelVDB::VDBObject &constObject = *object;
		openvdb::GridBase::ConstPtr grid;
		ASSERT_NO_THROW(grid = constObject.findGrid(name)) << name;
		// constGrid gives null for a grid of another type, which is how the density box in some of
		// the files is passed over.
		if (const auto points = openvdb::GridBase::constGrid<openvdb::points::PointDataGrid>(grid))
		{
			++pointsGrids;
			// Compares two truths, not two numbers: something was read exactly when the grid has
			// leaves.
			EXPECT_EQ(touchEveryValue(*points) > 0, points->tree().leafCount() > 0) << name;
		}
	}
	// Keeps the test from passing on a file in which no points grid was found and the loop checked
	// nothing.
	EXPECT_GT(pointsGrids, 0u);
	const OstrelVDB::VDBObjectPtr copy = object->copy();
	for (const std::string &name : copy->gridNames())
	{
		ASSERT_TRUE(copy->findGrid(name));
	}
	// An unmodified object hashes as the file it came from, so a copy left alone would compare
	// equal. The non-const findGrid calls make the copy count as changed, and its hash then comes
	// from the content of its grids.
	EXPECT_NE(copy->hash(), object->hash());
}

INSTANTIATE_TEST_SUITE_P(Writers, ValidPointsFileTest, ::testing::ValuesIn(g_writers),
                         [](const ::testing::TestParamInfo<PointsWriter> &info) { return std::string(info.param.name); });

//////////////////////////////////////////////////////////////////////////
// Damage
//////////////////////////////////////////////////////////////////////////

// Where the points layout of the source lies: its buffers' start (the pass count), its leaf
// count, leaf 0's descriptor and array headers, the bytes of one leaf's array headers, leaf 0's
// point count, and the topology's start (the buffer count, then the background).
struct PointsLayout
{
	// Filled from the line that the writing child reports, in the order size, blockPos, leaves,
	// headersPos, headerBytes, points, topologyPos. The child's output and the parent's input must
	// change together.
	int64_t size = 0, blockPos = 0, leaves = 0, headersPos = 0, headerBytes = 0, points = 0, topologyPos = 0;
	// Two bytes of pass count come first, then a two-byte size for each leaf. With blockPos 1000
	// and 5 leaves the descriptor starts at 1012.
	int64_t descriptorPos() const { return blockPos + 2 + 2 * leaves; }
	// The first paged array's page header: where the pass after the headers begins.
	int64_t firstPagePos() const { return headersPos + leaves * headerBytes; }
};

// Overwrites sizeof(T) bytes in place. Callers name T explicitly, as it decides how many bytes
// change, and must keep pos + sizeof(T) within the string, which is not checked. memcpy is used
// since file positions need not be aligned for T.
template <typename T> void put(std::string &bytes, int64_t pos, T value)
{
	std::memcpy(&bytes[size_t(pos)], &value, sizeof(T));
}

template <typename T> T get(const std::string &bytes, int64_t pos)
{
	T value;
	std::memcpy(&value, &bytes[size_t(pos)], sizeof(T));
	return value;
}

// The position of a length-prefixed string in leaf 0's descriptor.
int64_t findString(const std::string &bytes, const PointsLayout &l, const std::string &text)
{
	// The four-byte length is searched for together with the text, so that "P" matches only a
	// whole string of one character and not a letter inside a longer name. The position returned
	// is that of the length: callers add 4 to reach the text.
	std::string prefixed(4, '\0');
	put<uint32_t>(prefixed, 0, uint32_t(text.size()));
	prefixed += text;
	const size_t at = bytes.find(prefixed, size_t(l.descriptorPos()));
	// A match behind the start of the array headers is not part of the descriptor. Throwing then
	// fails the case, where damaging unrelated bytes could be refused for another reason.
	if (at == std::string::npos || int64_t(at) > l.headersPos)
	{
		throw std::runtime_error("\"" + text + "\" is not in the descriptor");
	}
	return int64_t(at);
}

// The position of the size of leaf 0's descriptor metadata entry of that name.
int64_t metadataSizePos(const std::string &bytes, const PointsLayout &l, const std::string &name)
{
	// An entry is its name, its type name, then the size of its value, both names length-prefixed.
	// For "default:id", of 10 characters, the type name's length lies 14 bytes on; a type name of
	// 5 characters would put the size 23 bytes on.
	const int64_t type = findString(bytes, l, name) + 4 + int64_t(name.size());
	return type + 4 + get<uint32_t>(bytes, type);
}

// Changes the size the first page records: a stored page's size is its negative compressed size.
void resizeFirstPage(std::string &bytes, const PointsLayout &l, int32_t by)
{
	// A negative value marks a page stored without compression, with no second size after it.
	// Growing such a page of 500 bytes by 1 turns -500 into -501.
	const int32_t compressed = get<int32_t>(bytes, l.firstPagePos());
	if (compressed < 0)
	{
		put<int32_t>(bytes, l.firstPagePos(), compressed - by);
	}
	else
	{
		// A compressed page records its unpacked size next. Only that one is changed, since the
		// arrays are measured against the unpacked page and the compressed bytes still have their
		// true length.
		put<int32_t>(bytes, l.firstPagePos() + 4, get<int32_t>(bytes, l.firstPagePos() + 4) + by);
	}
}

using PointsDamage = Damage<PointsLayout>;

// Each entry damages its own copy of the source, and its message must occur in the refusal.
// Offsets after findString step over the four-byte length and the text: "P" + 5 and "odd" + 7
// reach the number after the name, "string:0" + 11 the digit at its end. "even" - 8 is the group
// count, as "even" is the first group name. From headersPos, the value count is at 0, the flags at
// 8, the serialization flags at 9 and the array size at 10.
const PointsDamage g_damage[] = {
    {"OddPassCount", [](std::string &b, const PointsLayout &l) { put<uint16_t>(b, l.blockPos, get<uint16_t>(b, l.blockPos) + 1); },
     "pass count"},
    {"PassCountForMoreAttributes",
     [](std::string &b, const PointsLayout &l) { put<uint16_t>(b, l.blockPos, get<uint16_t>(b, l.blockPos) + 2); }, "is for"},
    {"NoPasses", [](std::string &b, const PointsLayout &l) { put<uint16_t>(b, l.blockPos, 2); }, "pass count"},
    {"OffsetSizeDiffersFromItsPass",
     [](std::string &b, const PointsLayout &l) { put<uint16_t>(b, l.blockPos + 2, get<uint16_t>(b, l.blockPos + 2) - 1); },
     "its first pass"},
    {"UnknownDescriptorFlags", [](std::string &b, const PointsLayout &l) { b[size_t(l.descriptorPos())] = 9; }, "descriptor flags"},
    {"HugeAttributeCount", [](std::string &b, const PointsLayout &l) { put<uint64_t>(b, l.descriptorPos() + 1, uint64_t(1) << 40); },
     "attribute count"},
    {"HugeTypeName", [](std::string &b, const PointsLayout &l) { put<uint32_t>(b, l.descriptorPos() + 9, 0xfffffff0u); },
     "an attribute type name"},
    {"UnregisteredCodec", [](std::string &b, const PointsLayout &l) { b[size_t(findString(b, l, "trnc") + 7)] = 'x'; }, "not registered"},
    {"PositionOutOfRange", [](std::string &b, const PointsLayout &l) { put<uint64_t>(b, findString(b, l, "P") + 5, 99); }, "position 99"},
    {"PositionTwice", [](std::string &b, const PointsLayout &l) { put<uint64_t>(b, findString(b, l, "P") + 5, 1); },
     "out of range or taken"},
    {"InvalidName", [](std::string &b, const PointsLayout &l) { b[size_t(findString(b, l, "density") + 4)] = '#'; }, "not a valid name"},
    {"NamesOutOfOrder", [](std::string &b, const PointsLayout &l) { b[size_t(findString(b, l, "weights") + 4)] = 'a'; }, "out of order"},
    {"HugeGroupCount", [](std::string &b, const PointsLayout &l) { put<uint64_t>(b, findString(b, l, "even") - 8, uint64_t(1) << 50); },
     "group count"},
    {"GroupPastItsArrays", [](std::string &b, const PointsLayout &l) { put<uint64_t>(b, findString(b, l, "odd") + 7, 8); },
     "bits of its group arrays"},
    {"DefaultOfAnotherSize", [](std::string &b, const PointsLayout &l) { put<uint32_t>(b, metadataSizePos(b, l, "default:id"), 8); },
     "records 8 bytes, not 4"},
    {"HugeDefault", [](std::string &b, const PointsLayout &l) { put<uint32_t>(b, metadataSizePos(b, l, "default:id"), 0x7fffffff); },
     "runs past"},
    {"StringWithoutIndex", [](std::string &b, const PointsLayout &l) { b[size_t(findString(b, l, "string:0") + 11)] = 'x'; }, "no index"},
    {"ArrayCountShorterThanItsFlags", [](std::string &b, const PointsLayout &l) { put<uint64_t>(b, l.headersPos, 3); }, "shorter than"},
    {"ArrayCountOffByOne",
     [](std::string &b, const PointsLayout &l) { put<uint64_t>(b, l.headersPos, get<uint64_t>(b, l.headersPos) + 1); }, "recorded for"},
    {"UnknownSerialization", [](std::string &b, const PointsLayout &l) { b[size_t(l.headersPos + 9)] |= 0x20; }, "serialization flags"},
    {"ArraySizeOffByOne",
     [](std::string &b, const PointsLayout &l) { put<uint32_t>(b, l.headersPos + 10, get<uint32_t>(b, l.headersPos + 10) + 1); },
     "recorded for"},
    {"PageSizeZero", [](std::string &b, const PointsLayout &l) { put<int32_t>(b, l.firstPagePos(), 0); }, "a page records"},
    {"PageShorterThanItsArrays", [](std::string &b, const PointsLayout &l) { resizeFirstPage(b, l, -1); }, "runs past its page"},
    {"PageLongerThanItsArrays", [](std::string &b, const PointsLayout &l) { resizeFirstPage(b, l, 1); }, "last page holds"},
    {"HugePage", [](std::string &b, const PointsLayout &l) { put<int32_t>(b, l.firstPagePos(), 0x7ffffff0); }, "runs past"},
    {"CutInTheBuffers", [](std::string &b, const PointsLayout &l) { b.resize(size_t(l.size - 40)); }, "do not lie in order"},
    // OpenVDB asserts on a leaf made with a value other than zero, as its reader makes every leaf
    // with the background.
    {"NonZeroBackground", [](std::string &b, const PointsLayout &l) { put<int32_t>(b, l.topologyPos + 4, 5); },
     "background of a points tree is not zero"},
};

using PointsDamageTest = DamageTest<PointsLayout>;

// One child writes the source and reports where its parts lie, this process makes the damaged copy
// from that report, and a second child reads the copy and must end in a refusal.
TEST_P(PointsDamageTest, IsRefusedWithAnIoErrorNamingTheFile)
{
	// Written and laid out in a child, so that this process starts no TBB worker before it
	// forks the case.
	const std::string source = m_directory.file("source.vdb");
	const ChildResult written = runInChild(
	    [&]
	    {
		    const openvdb::points::PointDataGrid::Ptr grid = makePointsGridWithAttributes("points", 300);
		    writeCompressed(source, {grid}, g_blosc);
		    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
		    const OstrelVDB::FileScan scan = OstrelVDB::scanFile(fd, source);
		    ::close(fd);
		    const auto leaf = grid->tree().cbeginLeaf();
		    int64_t headerBytes = 0;
		    for (size_t i = 0; i < leaf->attributeSet().size(); ++i)
		    {
			    // One array's header: an 8-byte value count, a byte of flags, a byte of
			    // serialization flags and a 4-byte size, with 4 more bytes when the stride is not
			    // 1. Two plain arrays and a strided one take 14 + 14 + 18 = 46 bytes.
			    headerBytes += 8 + 1 + 1 + 4 + (leaf->attributeSet().getConst(i)->stride() == 1 ? 0 : 4);
		    }
		    // The position array's header: constant stride, paged, leaf 0's point count.
		    std::ifstream in(source, std::ios::binary);
		    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		    std::string pattern = "\x08\x08" + std::string(4, '\0');
		    // The point count makes the two flag bytes before it distinctive enough to search for.
		    // It must come from the first leaf, whose headers are written first.
		    put<uint32_t>(pattern, 2, uint32_t(leaf->pointCount()));
		    const int64_t descriptor = scan.grids.at(0).blockPos + 2 + 2 * int64_t(grid->tree().leafCount());
		    // The pattern begins at the flags, behind the 8-byte value count, so the header starts
		    // 8 bytes before the match: a match at 3008 gives 3000.
		    const int64_t headers = int64_t(bytes.find(pattern, size_t(descriptor))) - 8;
		    std::ostringstream line;
		    line << "layout " << scan.fileSize << " " << scan.grids.at(0).blockPos << " " << grid->tree().leafCount() << " " << headers
		         << " " << headerBytes << " " << leaf->pointCount() << " " << scan.grids.at(0).topologyPos;
		    reportLine(line.str());
		    return 0;
	    },
	    g_caseTimeoutSeconds, size_t(8) << 30);
	ASSERT_EQ(written.exitCode, 0) << written.describe();
	ASSERT_EQ(written.lines.size(), 1u);
	PointsLayout l;
	// Skips the seven characters of "layout ", space included.
	std::istringstream fields(written.lines[0].substr(7));
	fields >> l.size >> l.blockPos >> l.leaves >> l.headersPos >> l.headerBytes >> l.points >> l.topologyPos;
	// Also catches a header pattern that was not found: npos becomes -1 and, less 8, headersPos is
	// then -9. The case stops here before any position is used for damage.
	ASSERT_GT(l.headersPos, l.descriptorPos());

	const std::string damaged = writeDamagedCopy(m_directory, source, l, GetParam().apply);

	const ChildResult result = readInChild(
	    [&]
	    {
		    Ostrel::MessageHandler::Scope quiet(std::make_shared<Ostrel::CapturingMessageHandler>());
		    OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(damaged);
		    const OstrelVDB::VDBObject &constObject = *object;
		    const auto grid = openvdb::GridBase::constGrid<openvdb::points::PointDataGrid>(constObject.findGrid("points"));
		    // Reached only if neither opening the file nor finding the grid was refused. Damage
		    // that went unnoticed would then show in the child while every value is read, and the
		    // missing refusal fails the case.
		    touchEveryValue(*grid);
		    object->copy()->findGrid("points");
	    },
	    g_caseTimeoutSeconds);
	expectOneRefusal(result, damaged, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, PointsDamageTest, ::testing::ValuesIn(g_damage), damageName<PointsLayout>);

// Tiles in a points tree, as OpenVDB writes them when asked to: an active one holds no points,
// and one with a value is refused as the background is. An inactive tile of zero reads.
struct PointsTile
{
	const char *name;
	// The tree level given to addTile: 3 puts the tile in the root, 2 in an upper internal node
	// and 1 in a lower one.
	openvdb::Index level;
	bool active;
	// A value written over the first root tile's, or 0.
	int32_t rootTileValue;
	// What the refusal says; empty when the file reads.
	const char *message;
};

void PrintTo(const PointsTile &tile, std::ostream *out)
{
	*out << tile.name;
}

// The first two are accepted. Level decides which message refuses an active tile: the root names
// its own tile, while both kinds of internal node share one wording.
const PointsTile g_tiles[] = {
    {"InactiveRootTileOfZero", 3, false, 0, ""},
    {"InactiveLowerTileOfZero", 1, false, 0, ""},
    {"ActiveRootTile", 3, true, 0, "of a points tree is active"},
    {"ActiveUpperTile", 2, true, 0, "of a points tree holds an active tile"},
    {"ActiveLowerTile", 1, true, 0, "of a points tree holds an active tile"},
    {"RootTileWithAValue", 3, false, 9, "holds a value that is not zero"},
};

class PointsTileTest : public ::testing::TestWithParam<PointsTile>
{
  protected:
	TemporaryDirectory m_directory;
};

// Writing, patching and reading all happen in one child, so this process does no OpenVDB work of
// its own before the fork.
TEST_P(PointsTileTest, IsReadOnlyWhenInactiveAndZero)
{
	const PointsTile &tile = GetParam();
	const std::string fileName = m_directory.file("tiles.vdb");
	const ChildResult result = readInChild(
	    [&]
	    {
		    const openvdb::points::PointDataGrid::Ptr grid = makePointsGridWithAttributes("points", 300);
		    // Far from the points, so that the tile replaces no node of theirs.
		    grid->tree().addTile(tile.level, openvdb::Coord(-40960, 40960, 0), 0, tile.active);
		    writeCompressed(fileName, {grid}, g_blosc);
		    // The tile is written as zero and given its value in the finished file, 4 + 4 + 4 + 4
		    // + 12 = 28 bytes after topologyPos. The scan runs on the unpatched file, which is
		    // then rewritten at the same length, so the position stays right.
		    if (tile.rootTileValue != 0)
		    {
			    std::ifstream in(fileName, std::ios::binary);
			    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
			    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
			    const OstrelVDB::FileScan scan = OstrelVDB::scanFile(fd, fileName);
			    ::close(fd);
			    // The buffer count, the background, the tile and child counts, the tile's origin.
			    put<int32_t>(bytes, scan.grids.at(0).topologyPos + 4 + 4 + 4 + 4 + 12, tile.rootTileValue);
			    writeText(fileName, bytes);
		    }
		    Ostrel::MessageHandler::Scope quiet(std::make_shared<Ostrel::CapturingMessageHandler>());
		    const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
		    const auto read = openvdb::GridBase::constGrid<openvdb::points::PointDataGrid>(object->findGrid("points"));
		    // The expected 300 is the number of points made, so it also shows that the added tile
		    // contributes none.
		    reportLine("points " + std::to_string(openvdb::points::pointCount(read->tree())));
	    },
	    g_caseTimeoutSeconds);
	if (*tile.message == '\0')
	{
		ASSERT_EQ(result.exitCode, 0) << result.describe();
		// The body reports only the point count; "no exception" is the line that follows when it
		// returns without throwing.
		EXPECT_EQ(result.lines, (std::vector<std::string>{"points 300", "no exception"}));
	}
	else
	{
		expectOneRefusal(result, fileName, tile.message);
	}
}

INSTANTIATE_TEST_SUITE_P(Tiles, PointsTileTest, ::testing::ValuesIn(g_tiles),
                         [](const ::testing::TestParamInfo<PointsTile> &info) { return std::string(info.param.name); });

} // namespace
