#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

// The vector code the imaging passes run, narrowest first. Every path gives the plain loops'
// bytes; the wider ones only take more pixels at a time.
enum class VectorPath { plain, avx2, avx512 };

namespace VectorPathValues {
// The words of TESSARAY_VECTOR_PATH and of the benches' lines: "plain", "avx2", "avx512".
std::string rawValue(VectorPath path);
// Exact, case-sensitive match; none for any other text.
std::optional<VectorPath> fromRaw(std::string_view raw);

// Every path this processor can run, narrowest first (plain always).
std::vector<VectorPath> processorPaths();
// The widest path of this processor, capped by TESSARAY_VECTOR_PATH when it names a narrower
// one (so that a machine with a wide path can measure and test the narrower ones). Read once.
VectorPath chosen();
// The same for a given setting: none or empty for the widest; a word other than the three is
// reported on standard error and taken as none.
VectorPath cappedBy(const std::optional<std::string>& setting);
// `wanted`, or the processor's widest where it cannot run `wanted`.
VectorPath runnable(VectorPath wanted);
}  // namespace VectorPathValues

}  // namespace tessaray
