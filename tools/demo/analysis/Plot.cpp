/*
 * Turns agent log lines into a two-panel PNG by running gnuplot as a child process. The rows are
 * written once to a data file; a script that refers to it is then written and run, and both are
 * repeated with a simpler terminal if the first yields no image. An attempt counts as successful
 * only when gnuplot exits with 0 and the output starts like a PNG. Failures come back as text for
 * the caller to show.
 */
#include "Plot.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

extern char** environ;

namespace korvalen::demo {

namespace {

// Gives gnuplot's exit code, or -1 when it was not started or did not exit normally. WEXITSTATUS
// lies in 0 to 255, so -1 cannot be mistaken for an exit code.
int RunGnuplot(const std::string& script)
{
    pid_t pid = 0;
    // argv wants writable char pointers, hence the local copies, which must outlive the spawn
    // call.
    std::string prog = "gnuplot";
    std::string arg = script;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // gnuplot's complaints about an unknown terminal are expected on the first attempt.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt waitpid before the child has ended, and status is only meaningful
    // once it succeeds.
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing file reads 0 bytes and one shorter than the 8-byte signature falls short, so both give
// false.
bool IsPng(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char sig[8] = {};
    in.read(sig, 8);
    return in.gcount() == 8 && sig[0] == '\x89' && sig[1] == 'P' && sig[2] == 'N' && sig[3] == 'G';
}

// Inside gnuplot's single quotes only the quote itself is special, and it is doubled: it's becomes
// 'it''s'.
std::string Quoted(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

} // namespace

std::string PlotAgentLog(const std::vector<AgentLogLine>& lines, const PlotRequest& request)
{
    if (lines.empty()) {
        return "no agent log lines to plot";
    }
    {
        // The enclosing block closes this stream, so the rows are flushed before gnuplot opens the
        // file.
        std::ofstream data(request.dataFile);
        data << "# seconds ring_ms smooth_ms target_ms drift_ppm dry cut\n";
        const long t0 = lines.front().time;
        for (const auto& l : lines) {
            // Percent to ppm is a factor of 10,000: a drift of 0.01 % is plotted as 100.
            data << (l.time - t0) << ' ' << l.ringMs << ' ' << l.smoothMs << ' ' << l.targetMs << ' '
                 << l.driftPercent * 1e4 << ' ' << l.dry << ' ' << l.cut << '\n';
        }
        if (!data) {
            return "cannot write " + request.dataFile;
        }
    }
    for (const char* terminal : {"pngcairo size 1000,700 font 'sans,10'", "png size 1000,700"}) {
        std::ofstream script(request.scriptFile);
        script << "set terminal " << terminal << "\n"
               << "set output " << Quoted(request.png) << "\n"
               << "set multiplot layout 2,1 title " << Quoted(request.title) << "\n"
               << "set grid\n"
               << "set key outside right\n"
               << "set lmargin at screen 0.08\n"
               << "set rmargin at screen 0.74\n"
               << "set ylabel 'ring fill (ms)'\n"
               << "plot " << Quoted(request.dataFile) << " using 1:2 with linespoints title 'ring fill', \\\n"
               << "     '' using 1:3 with lines lw 2 title 'smoothed fill', \\\n"
               << "     '' using 1:4 with lines lw 2 dt 2 title 'target'\n"
               << "set xlabel 'seconds since the pass-through started'\n"
               << "set ylabel 'drift correction (ppm)'\n"
               << "plot " << Quoted(request.dataFile) << " using 1:5 with linespoints title 'drift', \\\n"
               << "     " << request.setPpm << " with lines dt 2 title 'clock offset set ("
               << request.setPpm << " ppm)'\n"
               << "unset multiplot\n";
        // Closing first flushes the buffer, so the check below also catches a write that fails
        // only then.
        script.close();
        if (!script) {
            return "cannot write " + request.scriptFile;
        }
        // An image left by an earlier run would otherwise pass IsPng and hide a failed attempt.
        std::remove(request.png.c_str());
        const int rc = RunGnuplot(request.scriptFile);
        // Another terminal cannot help here, so this ends the attempts; a nonzero exit code goes
        // on to the next terminal.
        if (rc == -1) {
            return "gnuplot could not be started (is gnuplot-nox installed?)";
        }
        if (rc == 0 && IsPng(request.png)) {
            return {};
        }
    }
    return "gnuplot did not produce a PNG (neither the pngcairo nor the png terminal worked)";
}

} // namespace korvalen::demo
