// The local Ollama server's life around the program: started at start-up when it is
// installed and not answering, stopped when the process ends in an orderly way.
#pragma once

#include <filesystem>
#include <string>

namespace karvelt {

// The start-up step: probes `base_url` (2 s); when nothing answers with 200, starts
// "ollama serve" detached, taking `ollama` from PATH, else `installed_exe` (the one
// the setup unpacked). Logs what it did; never fails outward.
void start_ollama_server(const std::string& base_url, const std::filesystem::path& installed_exe);

// The exit step: "pkill -x -u <own uid> ollama" with a time-out of `timeout_ms`,
// so only this user's processes named exactly "ollama" are stopped (a server the
// user started by hand as well). Logs the outcome; never fails outward.
void stop_ollama_servers(int timeout_ms = 5000);

}  // namespace karvelt
