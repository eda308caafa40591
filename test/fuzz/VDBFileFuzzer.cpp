// Fuzz target: the input's bytes are written to a .vdb file, which is opened through the scene
// layer and through VDBObject and asked everything a host asks. OpenVDB's exceptions are answers;
// a crash, a disagreement between answers or a leaked descriptor is a finding.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "FileProbe.h"
#include "OpenFiles.h"
#include "Ostrel/CapturingMessageHandler.h"
#include "VDBTestFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static OstrelVDBTest::TemporaryDirectory directory;
	static const std::string fileName = directory.file("input.vdb");
	static const auto quiet = Ostrel::MessageHandler::setCurrentHandler(std::make_shared<Ostrel::CapturingMessageHandler>());
	(void)quiet;

	{
		std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
		out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
	}

	const size_t descriptorsBefore = OstrelVDBTest::openDescriptorCount();
	OstrelVDBTest::Probe scene("scene"), object("object");
	OstrelVDBTest::probeScene(fileName, scene);
	OstrelVDBTest::probeObject(fileName, object);
	const size_t descriptorsAfter = OstrelVDBTest::openDescriptorCount();

	if (!scene.consistent() || !object.consistent() || descriptorsAfter != descriptorsBefore)
	{
		for (const OstrelVDBTest::Probe *probe : {&scene, &object})
		{
			for (const std::string &line : probe->lines())
			{
				std::fprintf(stderr, "%s\n", line.c_str());
			}
		}
		std::fprintf(stderr, "descriptors: %zu before, %zu after\n", descriptorsBefore, descriptorsAfter);
		std::abort();
	}
	return 0;
}
