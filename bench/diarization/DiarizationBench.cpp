// Diarisation error rate, speaker-count accuracy and CPU time per audio minute on generated
// conversations of 2, 3 and 4 speakers (make-conversation.py, kept in the work folder between runs).
//
//   diarization_bench [--speakers 2,3,4] [--conversations 10] [--work DIR] [--threads N] [--given]
//
// Conversation i lasts 2, 4, 6, 8 or 10 minutes (i mod 5) and has seed 1000 · speakers + i.
// --given tells the diarisation the true number of speakers instead of letting it find it.

#include "engine/audio/AudioFileLoader.h"
#include "engine/diarization/Diarizer.h"
#include "engine/diarization/ErrorRate.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

using namespace quorvel::diarization;

namespace {

// CLOCK_PROCESS_CPUTIME_ID sums the CPU time of every thread in the process, so with several
// diarisation threads this can grow faster than wall time.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

bool makeConversation(const QString& prefix, int speakers, double seconds, int seed) {
    // Earlier output is reused only when both files exist; if either is missing, the script runs
    // again with the same seed and prefix.
    if (QFileInfo::exists(prefix + QStringLiteral(".wav")) &&
        QFileInfo::exists(prefix + QStringLiteral(".rttm")))
        return true;
    QProcess p;
    // The script's stderr appears on this program's stderr, while its stdout stays in the QProcess
    // buffer and is never read.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("python3"),
            {QStringLiteral(QUORVEL_SOURCE_DIR "/bench/diarization/make-conversation.py"),
             QStringLiteral("--speakers"), QString::number(speakers), QStringLiteral("--seconds"),
             QString::number(seconds), QStringLiteral("--seed"), QString::number(seed),
             QStringLiteral("--out"), prefix});
    // Waits without a timeout; a failed start, a crash or a nonzero exit code all return false,
    // and main then stops with exit code 1.
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> counts{2, 3, 4};
    int conversations = 10;
    int threads = 0;
    bool given = false;
    QString work = QStringLiteral("diarization-conversations");
    // Options are read in order; an unknown option, or one missing its value, prints the usage and
    // exits with 2, and std::stoi throws on a value that is not a number.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--speakers" && i + 1 < argc) {
            counts.clear();
            std::stringstream list(argv[++i]);
            // Each comma-separated item becomes one speaker count, and the default list is
            // replaced rather than extended.
            for (std::string item; std::getline(list, item, ',');)
                counts.push_back(std::stoi(item));
        } else if (a == "--conversations" && i + 1 < argc) {
            conversations = std::stoi(argv[++i]);
        } else if (a == "--threads" && i + 1 < argc) {
            threads = std::stoi(argv[++i]);
        } else if (a == "--work" && i + 1 < argc) {
            work = QString::fromLocal8Bit(argv[++i]);
        } else if (a == "--given") {
            given = true;
        } else {
            std::fprintf(stderr,
                         "usage: diarization_bench [--speakers 2,3,4] [--conversations N] [--work DIR] "
                         "[--threads N] [--given]\n");
            return 2;
        }
    }
    std::printf("%-9s %5s %9s %9s %9s %9s %9s %9s %11s\n", "speakers", "convs", "audio min", "DER", "missed",
                "false al.", "confusion", "count ok", "CPU s/min");
    for (int speakers : counts) {
        // Seconds are summed field by field over all conversations, so the pooled DER weights long
        // conversations more than an average of per-conversation rates would.
        ErrorRate total;
        int right = 0, done = 0;
        double audioSeconds = 0.0, cpu = 0.0;
        for (int i = 0; i < conversations; ++i) {
            // For example, i = 7 gives 7 mod 5 = 2, so 360 s; with 3 speakers the seed is 3007 and
            // the prefix is "<work>/c3-3007".
            const double seconds = 120.0 * (1 + i % 5);
            const int seed = 1000 * speakers + i;
            const QString prefix = QStringLiteral("%1/c%2-%3").arg(work).arg(speakers).arg(seed);
            if (!makeConversation(prefix, speakers, seconds, seed)) {
                std::fprintf(stderr, "cannot generate %s\n", qPrintable(prefix));
                return 1;
            }
            auto audio = quorvel::engine::decodeAudioFile(prefix + QStringLiteral(".wav"));
            QFile rttm(prefix + QStringLiteral(".rttm"));
            if (!audio || !rttm.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(prefix));
                return 1;
            }
            const auto reference = readRttm(rttm.readAll().toStdString());
            // A reference that does not parse ends the run with exit code 1 and no message.
            if (!reference)
                return 1;
            DiarizationOptions options;
            options.threads = threads;
            options.speakers = given ? speakers : 0;
            // Only diarize is timed; decoding the WAV and parsing the RTTM stay outside the CPU
            // measure.
            const double before = cpuSeconds();
            const Diarization d = diarize(audio.value().samples, options);
            cpu += cpuSeconds() - before;
            audioSeconds += static_cast<double>(audio.value().samples.size()) / kSampleRate;
            // The reference turns are scored against the found turns; the per-file rate goes to
            // stderr, and its parts are added to the totals below.
            const ErrorRate e = diarizationErrorRate(*reference, d.turns);
            std::fprintf(stderr, "  %s: %d speakers found, DER %.1f %%\n", qPrintable(prefix), d.speakerCount,
                         100.0 * e.rate());
            total.scored += e.scored;
            total.missed += e.missed;
            total.falseAlarm += e.falseAlarm;
            total.confusion += e.confusion;
            // A conversation counts toward "count ok" only when the found speaker count equals the
            // generated one exactly.
            right += d.speakerCount == speakers ? 1 : 0;
            ++done;
        }
        // pct turns seconds into percentages of scored time; for example, 600 s scored and 30 s
        // missed gives pct = 1/6 and missed = 5.0 %. With no scored time, the three parts print 0.
        const double pct = total.scored > 0.0 ? 100.0 / total.scored : 0.0;
        // The last column divides total diarisation CPU seconds by minutes of audio, so 1.000
        // means one CPU second per minute of audio.
        std::printf("%-9d %5d %9.1f %8.1f%% %8.1f%% %8.1f%% %8.1f%% %5d/%-3d %11.3f\n", speakers, done,
                    audioSeconds / 60.0, 100.0 * total.rate(), pct * total.missed, pct * total.falseAlarm,
                    pct * total.confusion, right, done, cpu / (audioSeconds / 60.0));
    }
    return 0;
}
