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
// The paths the program may take: the processor's, up to the cap TESSARAY_VECTOR_PATH names
// (so that a machine with a wide path can measure and test the narrower ones). Read once.
std::vector<VectorPath> allowedPaths();
// The path the imaging passes take now: the one settle() recorded (the fastest measured here,
// since 512-bit vectors slow some cores and the code after them), and until then the widest
// allowed up to AVX2, which slows no core. Always one of allowedPaths().
VectorPath chosen();
// Records the measured path for the rest of the run; one beyond the cap is held to it.
void settle(VectorPath path);
// The same for a given setting: none or empty for the widest; a word other than the three is
// reported on standard error and taken as none.
VectorPath cappedBy(const std::optional<std::string>& setting);
// `wanted`, or the processor's widest where it cannot run `wanted`.
VectorPath runnable(VectorPath wanted);
}  // namespace VectorPathValues

}  // namespace tessaray
