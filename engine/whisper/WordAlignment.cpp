/*
 * Turns a window's decoded text into word timings. alignmentHeads picks which decoder
 * cross-attention heads to read. addWordTimings fetches those heads' attention over the window's
 * text tokens from a LogitsSource, standardises and median-filters each head, and averages them
 * into a cost matrix. dynamicTimeWarping then maps each token to an audio position. splitWords
 * groups each segment's tokens into words, whose start and end come from their tokens' positions,
 * and constrainWords keeps the words inside their segment and in order.
 */
#include "engine/whisper/WordAlignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace quorvel::whisper {

std::vector<std::pair<int, int>> alignmentHeads(const ModelDescription& model) {
    using Heads = std::vector<std::pair<int, int>>;
    // One table row: decoder layer count, state width, whether the model is multilingual, and the
    // smallest vocabulary the row applies to (0 for any).
    struct Known {
        int layers, state;
        bool multilingual;
        int minVocab;
        Heads heads;
    };
    static const std::vector<Known> known = {
        {4, 384, false, 0, {{1, 0}, {2, 0}, {2, 5}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}}},
        {4, 384, true, 0, {{2, 2}, {3, 0}, {3, 2}, {3, 3}, {3, 4}, {3, 5}}},
        {6, 512, false, 0, {{3, 3}, {4, 7}, {5, 1}, {5, 5}, {5, 7}}},
        {6, 512, true, 0, {{3, 1}, {4, 2}, {4, 3}, {4, 7}, {5, 1}, {5, 2}, {5, 4}, {5, 6}}},
        {12,
         768,
         false,
         0,
         {{6, 6},
          {7, 0},
          {7, 3},
          {7, 8},
          {8, 2},
          {8, 5},
          {8, 7},
          {9, 0},
          {9, 4},
          {9, 8},
          {9, 10},
          {10, 0},
          {10, 1},
          {10, 2},
          {10, 3},
          {10, 6},
          {10, 11},
          {11, 2},
          {11, 4}}},
        {12, 768, true, 0, {{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5}}},
        {24,
         1024,
         false,
         0,
         {{11, 4},
          {14, 1},
          {14, 12},
          {14, 14},
          {15, 4},
          {16, 0},
          {16, 4},
          {16, 9},
          {17, 12},
          {17, 14},
          {18, 7},
          {18, 10},
          {18, 15},
          {20, 0},
          {20, 3},
          {20, 9},
          {20, 14},
          {21, 12}}},
        {24, 1024, true, 0, {{13, 15}, {15, 4}, {15, 15}, {16, 1}, {20, 0}, {23, 4}}},
        {32,
         1280,
         true,
         51866,
         {{7, 0}, {10, 17}, {12, 18}, {13, 12}, {16, 1}, {17, 14}, {19, 11}, {21, 4}, {24, 1}, {25, 6}}},
        {32, 1280, true, 0, {{10, 12}, {13, 17}, {16, 11}, {16, 12}, {16, 13}, {17, 15}, {17, 16}, {18, 4},
                             {18, 11}, {18, 19}, {19, 11}, {21, 2},  {21, 3},  {22, 3},  {22, 9},  {22, 12},
                             {23, 5},  {23, 7},  {23, 13}, {25, 5},  {26, 1},  {26, 12}, {27, 15}}},
        {4, 1280, true, 51866, {{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}}},
    };
    // A vocabulary of 51865 or more counts as multilingual. Rows are tried in order and the first
    // match wins, so a row with a minVocab sits before the row of the same shape with 0 and takes
    // the larger vocabularies.
    const bool multilingual = model.nVocab >= 51865;
    for (const auto& k : known) {
        if (k.layers == model.nTextLayer && k.state == model.nTextState && k.multilingual == multilingual &&
            model.nVocab >= k.minVocab)
            return k.heads;
    }
    Heads heads;
    // No row matched, so every head of the upper half of the layers is used, with the middle layer
    // rounded down. For 6 layers of 8 heads that is layers 3 to 5, 24 pairs; for 5 layers it is
    // layers 2 to 4.
    for (int layer = model.nTextLayer / 2; layer < model.nTextLayer; ++layer) {
        for (int head = 0; head < model.nTextHead; ++head)
            heads.emplace_back(layer, head);
    }
    return heads;
}

// acc holds cumulative costs with an extra row and column of infinity around cell (0, 0), which is
// 0, so every path must start at the top-left. cost must hold rows * cols values in row-major
// order. With rows or cols of 0 the path is empty.
std::vector<std::pair<int, int>> dynamicTimeWarping(std::span<const float> cost, int rows, int cols) {
    const float inf = std::numeric_limits<float>::infinity();
    const int w = cols + 1;
    std::vector<float> acc(static_cast<std::size_t>(rows + 1) * w, inf);
    std::vector<unsigned char> from(static_cast<std::size_t>(rows + 1) * w, 0);
    acc[0] = 0.0f;
    for (int i = 1; i <= rows; ++i) {
        for (int j = 1; j <= cols; ++j) {
            const float diag = acc[(i - 1) * w + j - 1];
            const float up = acc[(i - 1) * w + j];
            const float left = acc[i * w + j - 1];
            // Ties keep the diagonal, then the step from the row above; only a strictly smaller
            // cost changes the choice. step records 0 for diagonal, 1 for the row above and 2 for
            // the left.
            float best = diag;
            unsigned char step = 0;
            if (up < best) {
                best = up;
                step = 1;
            }
            if (left < best) {
                best = left;
                step = 2;
            }
            acc[i * w + j] = cost[static_cast<std::size_t>(i - 1) * cols + j - 1] + best;
            from[i * w + j] = step;
        }
    }
    std::vector<std::pair<int, int>> path;
    int i = rows;
    int j = cols;
    // Backtracking from the bottom-right cell follows the recorded steps. Cell (1, 1) has only
    // acc[0] as a finite predecessor, so the last pair pushed is (0, 0). Each step changes the row
    // by at most one, so every row appears in the path.
    while (i > 0 && j > 0) {
        path.emplace_back(i - 1, j - 1);
        const unsigned char step = from[i * w + j];
        if (step == 0) {
            --i;
            --j;
        } else if (step == 1) {
            --i;
        } else {
            --j;
        }
    }
    // Pairs were collected from the end, so they are reversed to run from (0, 0).
    std::reverse(path.begin(), path.end());
    return path;
}

namespace {

// Returns false for empty text and for any byte of 0x80 or above, so a unit holding letters of
// another script is never treated as punctuation.
bool isPunctuationOnly(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || !std::ispunct(u))
            return false;
    }
    return true;
}

bool writtenWithoutSpaces(std::string_view language) {
    return language == "zh" || language == "ja" || language == "th" || language == "lo" || language == "my" ||
           language == "yue";
}

} // namespace

std::vector<std::vector<int>> splitWords(const Tokenizer& tokenizer, std::span<const int> textTokens,
                                         std::string_view language) {
    // Units: runs of tokens whose bytes form whole characters.
    std::vector<std::pair<std::string, std::vector<int>>> units;
    std::string bytes;
    std::vector<int> pending;
    // Special tokens are skipped. Bytes of ordinary tokens accumulate until they form complete
    // UTF-8, so a character split over several tokens becomes one unit holding all of them.
    for (int token : textTokens) {
        if (tokenizer.isSpecial(token))
            continue;
        bytes += tokenizer.tokenBytes(token);
        pending.push_back(token);
        if (isCompleteUtf8(bytes)) {
            units.emplace_back(std::move(bytes), std::move(pending));
            bytes.clear();
            pending.clear();
        }
    }
    // Tokens left holding an incomplete character at the end still form a unit, with its text made
    // valid by sanitizeUtf8.
    if (!pending.empty())
        units.emplace_back(sanitizeUtf8(bytes), std::move(pending));

    std::vector<std::vector<int>> words;
    const bool perCharacter = writtenWithoutSpaces(language);
    for (auto& [text, tokens] : units) {
        // A unit starts a word when it is the first, when the language is written without spaces,
        // or when its text begins with a space. After the first word, a punctuation-only unit
        // never starts a word and joins the previous one instead. Example: " Hello", ",", " world"
        // gives [" Hello", ","] and [" world"]. " -" starts a word, because the space is not
        // punctuation.
        const bool startsWord = words.empty() || perCharacter || (!text.empty() && text.front() == ' ');
        if (startsWord && !(!words.empty() && isPunctuationOnly(text)))
            words.push_back(tokens);
        else
            words.back().insert(words.back().end(), tokens.begin(), tokens.end());
    }
    return words;
}

void constrainWords(std::vector<WordTiming>& words, float segmentStart, float segmentEnd) {
    // floor is the previous word's start, so starts never decrease. std::clamp needs segmentStart
    // <= segmentEnd.
    float floor = segmentStart;
    for (auto& word : words) {
        word.start = std::clamp(word.start, floor, segmentEnd);
        word.end = std::clamp(word.end, word.start, segmentEnd);
        floor = word.start;
    }
    // Ends must not decrease either: walk back from the last word.
    for (std::size_t i = words.size(); i-- > 1;) {
        // Example: ends of 3.0 then 2.0 become 2.0 and 2.0, while each end stays at or above its
        // own start.
        if (words[i - 1].end > words[i].end)
            words[i - 1].end = words[i].end;
        if (words[i - 1].end < words[i - 1].start)
            words[i - 1].end = words[i - 1].start;
    }
}

void addWordTimings(std::vector<TranscriptionSegment>& segments, const Tokenizer& tokenizer,
                    LogitsSource& source, const std::vector<int>& sotSequence,
                    std::span<const std::pair<int, int>> heads, float windowStart, int windowFrames,
                    int nAudioCtx, std::string_view language) {
    // Text tokens of the window with their segment and log-probability.
    std::vector<int> text;
    std::vector<float> logProbs;
    std::vector<int> owner;
    // Every segment's words is reset to an empty list first, so after an early return segments
    // hold no stale timings. A token without a stored log-probability gets 0, which counts as
    // probability 1.
    for (std::size_t s = 0; s < segments.size(); ++s) {
        for (std::size_t t = 0; t < segments[s].tokens.size(); ++t) {
            const int token = segments[s].tokens[t];
            if (tokenizer.isSpecial(token))
                continue;
            text.push_back(token);
            logProbs.push_back(t < segments[s].tokenLogProbs.size() ? segments[s].tokenLogProbs[t] : 0.0f);
            owner.push_back(static_cast<int>(s));
        }
        segments[s].words = std::vector<WordTiming>{};
    }
    if (text.empty() || heads.empty())
        return;

    // The prompt is followed by the no-timestamps token (added unless it is already last), then
    // the text, then the end-of-text token. firstText is the index of the first text token in this
    // sequence.
    std::vector<int> sequence = sotSequence;
    if (sequence.empty() || sequence.back() != tokenizer.noTimestamps())
        sequence.push_back(tokenizer.noTimestamps());
    const int firstText = static_cast<int>(sequence.size());
    sequence.insert(sequence.end(), text.begin(), text.end());
    sequence.push_back(tokenizer.eot());
    const std::vector<float> attention = source.crossAttention(sequence, heads);
    const int nTokens = static_cast<int>(sequence.size());
    const int nHeads = static_cast<int>(heads.size());
    // Attention is read as [head][token][audio position]. Any other size leaves every segment with
    // an empty word list.
    if (attention.size() != static_cast<std::size_t>(nHeads) * nTokens * nAudioCtx)
        return;

    // Rows: the text tokens and the end token (its start is the end of the last word).
    const int rows = static_cast<int>(text.size()) + 1;
    // There is one column per audio position, each two mel frames or 0.02 s. A window of 3000
    // frames gives 1500 columns and one of 250 frames gives 125. The count is clamped to at least
    // 1 and at most nAudioCtx.
    const int cols = std::clamp(windowFrames / 2, 1, nAudioCtx);
    std::vector<float> matrix(static_cast<std::size_t>(rows) * cols, 0.0f);
    std::vector<float> head(static_cast<std::size_t>(rows) * cols);
    constexpr int kMedianWidth = 7;
    for (int h = 0; h < nHeads; ++h) {
        for (int r = 0; r < rows; ++r) {
            // Only the first cols audio positions of each row are copied, so positions past the
            // window's audio are left out.
            const float* src =
                attention.data() + (static_cast<std::size_t>(h) * nTokens + firstText + r) * nAudioCtx;
            std::copy(src, src + cols, head.begin() + static_cast<std::ptrdiff_t>(r) * cols);
        }
        // Standardise each audio position over the tokens, so that heads of different sharpness weigh alike.
        for (int c = 0; c < cols; ++c) {
            double mean = 0.0;
            for (int r = 0; r < rows; ++r)
                mean += head[r * cols + c];
            mean /= rows;
            double var = 0.0;
            for (int r = 0; r < rows; ++r)
                var += (head[r * cols + c] - mean) * (head[r * cols + c] - mean);
            // Uses the sample standard deviation over the rows. With a single row, or a column
            // that does not vary, every value becomes 0 rather than being divided by almost
            // nothing.
            const double sd = rows > 1 ? std::sqrt(var / (rows - 1)) : 0.0;
            for (int r = 0; r < rows; ++r)
                head[r * cols + c] = sd > 1e-12 ? static_cast<float>((head[r * cols + c] - mean) / sd) : 0.0f;
        }
        // Median filter along time smooths single-frame spikes.
        std::vector<float> window;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                window.clear();
                // Takes seven values centred on c, with positions past either edge repeating the
                // edge value. At c = 0 the window holds head[0] four times, then head[1], head[2]
                // and head[3].
                for (int k = c - kMedianWidth / 2; k <= c + kMedianWidth / 2; ++k) {
                    const int kk = std::clamp(k, 0, cols - 1);
                    window.push_back(head[r * cols + kk]);
                }
                std::nth_element(window.begin(), window.begin() + window.size() / 2, window.end());
                // The median is subtracted after dividing by the head count, so the matrix holds
                // minus the mean over heads. Strong attention thus becomes low cost for the
                // minimum-cost path.
                matrix[r * cols + c] -= window[window.size() / 2] / nHeads;
            }
        }
    }
    const auto path = dynamicTimeWarping(matrix, rows, cols);
    // Start time of each row: the first audio position the path reaches on it.
    std::vector<float> rowStart(rows, -1.0f);
    // A row's start is its first column on the path times 0.02 s. Every row lies on the path, so
    // none keeps -1.
    for (const auto& [r, c] : path) {
        if (rowStart[r] < 0.0f)
            rowStart[r] = c * 0.02f;
    }
    // Keeps row starts non-decreasing from the first row on.
    for (int r = 1; r < rows; ++r)
        rowStart[r] = std::max(rowStart[r], rowStart[r - 1]);

    // Words never cross segments: split each segment's run of tokens on its own.
    std::size_t index = 0;
    // owner is contiguous per segment, so each run of equal owners is one segment's text.
    while (index < text.size()) {
        const int segment = owner[index];
        std::size_t end = index;
        while (end < text.size() && owner[end] == segment)
            ++end;
        const std::span<const int> run(text.data() + index, end - index);
        for (const auto& wordTokens : splitWords(tokenizer, run, language)) {
            WordTiming word;
            word.tokens = wordTokens;
            word.word = tokenizer.decode(wordTokens);
            // A word starts at its first token's row and ends at the row just past it: the next
            // word's first token, or the end-of-text row for the last word. With windowStart 30
            // and row starts 0.40 and 0.86, the word runs from 30.40 to 30.86. Its probability is
            // the mean of exp(log-probability) over its tokens. text holds no special tokens, so
            // splitWords drops none and index stays in step.
            const std::size_t first = index;
            double probability = 0.0;
            for (std::size_t k = 0; k < wordTokens.size(); ++k)
                probability += std::exp(logProbs[index + k]);
            index += wordTokens.size();
            word.probability = static_cast<float>(probability / static_cast<double>(wordTokens.size()));
            word.start = windowStart + rowStart[first];
            word.end = windowStart + rowStart[index];
            segments[segment].words->push_back(std::move(word));
        }
        index = end;
    }
    // Clamps every segment's words into that segment's own start and end.
    for (auto& segment : segments)
        constrainWords(*segment.words, segment.start, segment.end);
}

} // namespace quorvel::whisper
