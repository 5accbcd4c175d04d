/*
 * Runs the port-holder program as a child process and learns its port from the first line it
 * prints. The output callback appends to a buffer shared with the constructor, which sleeps on the
 * condition variable until a full line is there.
 */
#include "PortHolder.h"

#include "Support/Environment.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace tessaray::testing {

std::string PortHolder::builtPath() { return PORT_HOLDER_PATH; }

std::string PortHolder::copyPortHolder(const std::string& folder, const std::string& name) {
    const auto target = std::filesystem::path(folder) / name;
    std::filesystem::copy_file(builtPath(), target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target.string();
}

PortHolder::PortHolder(const std::string& executable, std::vector<std::string> arguments) {
    // The callback keeps its own reference to the buffer, so the buffer outlives this object if
    // the constructor throws.
    process_ = ChildProcess::spawn(
        {executable, std::move(arguments), Environment::childEnvironment()},
        [output = output_](std::string_view bytes) {
            {
                std::lock_guard lock(output->mutex);
                output->text.append(bytes);
            }
            output->changed.notify_all();
        },
        nullptr);
    std::unique_lock lock(output_->mutex);
    // Waits for the newline because output can arrive in pieces: "port 40" may be the start of
    // "port 40123".
    const bool listening = output_->changed.wait_for(lock, std::chrono::seconds(10),
                                                     [&] { return output_->text.find('\n') != std::string::npos; });
    if (!listening || !output_->text.starts_with("port "))
        throw std::runtime_error("the port holder did not start: " + output_->text);
    port_ = static_cast<std::uint16_t>(std::stoi(output_->text.substr(5)));
}

}  // namespace tessaray::testing
