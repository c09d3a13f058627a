/*
 * Parses a Whisper model file into a Model. ModelLoader maps the file read-only and walks it with
 * a byte cursor (m_pos) that need() checks against the mapped size. It reads the header, mel
 * filterbank, vocabulary and tensor records in that fixed order, and each reader leaves the cursor
 * where the next one starts. resolve() then looks tensors up by name, checks their shapes against
 * the header and fills the encoder and decoder views, which point into the mapping or into f32
 * copies the Model owns. Every failure throws WhisperError, and the mapping is released only by
 * the Model destructor.
 */
#include "engine/whisper/Model.h"

#include "engine/whisper/Kernels.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::whisper {

namespace {

// First four bytes of every accepted file, compared as a native-order uint32_t read through
// memcpy.
constexpr uint32_t kMagic = 0x67676d6c;
// Bounds that no real model comes near; they keep arithmetic on corrupt headers from overflowing.
constexpr int32_t kMaxVocab = 1 << 20;
constexpr int32_t kMaxCtx = 1 << 16;
constexpr int32_t kAudioCtx = 1500;
constexpr int32_t kMaxState = 1 << 14;
constexpr int32_t kMaxLayers = 256;
constexpr int32_t kMaxMels = 512;
constexpr uint32_t kMaxTokenBytes = 1 << 16;
constexpr int32_t kMaxNameLength = 256;

} // namespace

// A value outside the seven enumerators can only arise from a cast; such a value falls through to
// "unknown".
const char* tensorTypeName(TensorType type) {
    switch (type) {
    case TensorType::f32:
        return "f32";
    case TensorType::f16:
        return "f16";
    case TensorType::q4_0:
        return "q4_0";
    case TensorType::q4_1:
        return "q4_1";
    case TensorType::q5_0:
        return "q5_0";
    case TensorType::q5_1:
        return "q5_1";
    case TensorType::q8_0:
        return "q8_0";
    }
    return "unknown";
}

// Accepts exactly the integer codes of the seven TensorType enumerators (0–3 and 6–8). A record's
// type field is cast to TensorType only after this returns true, so codes 4, 5 and anything else
// never become enum values.
bool isSupportedTensorType(int32_t value) {
    switch (value) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 8:
        return true;
    default:
        return false;
    }
}

// f32 and f16 count one element per unit; every quantised type packs 32 elements into one block.
int64_t typeBlockElements(TensorType type) {
    return (type == TensorType::f32 || type == TensorType::f16) ? 1 : 32;
}

// Each quantised block starts with a 2-byte f16 scale. q4_0 is 2 + 16 nibble bytes = 18, q4_1 adds
// a 2-byte minimum (20), the 5-bit types add a 4-byte mask of fifth bits (22, 24), and q8_0 is 2 +
// 32 = 34.
int64_t typeBlockBytes(TensorType type) {
    switch (type) {
    case TensorType::f32:
        return 4;
    case TensorType::f16:
        return 2;
    case TensorType::q4_0:
        return 18;
    case TensorType::q4_1:
        return 20;
    case TensorType::q5_0:
        return 22;
    case TensorType::q5_1:
        return 24;
    case TensorType::q8_0:
        return 34;
    }
    return 0;
}

// Divides before multiplying. For 384 q8_0 elements: 384 / 32 = 12 blocks × 34 = 408 bytes. A
// remainder below one block is not counted, so readTensors checks the row length against the block
// size first.
int64_t typeBytes(TensorType type, int64_t n) {
    return n / typeBlockElements(type) * typeBlockBytes(type);
}

// Reads the file through a bounds-checked cursor; every failure names the file and the item.
class ModelLoader {
public:
    ModelLoader(Model& model)
        : m_model(model) {}

    // The readers must run in this order: each starts at the m_pos the previous one left, and
    // resolve() needs the name index built by readTensors().
    void load(const std::string& path) {
        m_model.m_path = path;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail(std::string("cannot open: ") + std::strerror(errno));
        struct stat st {};
        // Only regular files pass, because the st_size from fstat becomes the mapping length.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fail("not a regular file");
        }
        m_model.m_fileSize = st.st_size;
        // 48 bytes are the magic plus eleven int32 header fields. This check also keeps a
        // zero-length file away from mmap.
        if (m_model.m_fileSize < 4 + 11 * 4) {
            ::close(fd);
            fail("file too short for a model header (" + std::to_string(m_model.m_fileSize) + " bytes)");
        }
        // The mapping stays valid after its descriptor is closed, so the fd is closed at once,
        // whether or not mmap succeeded.
        void* map = ::mmap(nullptr, static_cast<size_t>(m_model.m_fileSize), PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED)
            fail(std::string("cannot map the file: ") + std::strerror(errno));
        // Stored in the Model before any parsing. If a later step throws, the Model destructor
        // still unmaps the file when the shared_ptr in Model::load releases the Model.
        m_model.m_map = map;
        m_base = static_cast<const uint8_t*>(map);
        m_size = m_model.m_fileSize;

        readHeader();
        readFilters();
        readVocabulary();
        readTensors();
        resolve();
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw WhisperError("model file " + m_model.m_path + ": " + what);
    }

    // Negative counts fail too, so a size derived from a corrupt field can never move the cursor
    // backwards.
    void need(int64_t bytes, const std::string& item) const {
        if (bytes < 0 || m_pos + bytes > m_size)
            fail("truncated: " + item + " needs " + std::to_string(bytes) + " bytes at offset " +
                 std::to_string(m_pos) + ", file has " + std::to_string(m_size));
    }

    // Uses memcpy because m_base + m_pos need not be 4-byte aligned; the value is read in native
    // byte order.
    int32_t i32(const std::string& item) {
        need(4, item);
        int32_t v;
        std::memcpy(&v, m_base + m_pos, 4);
        m_pos += 4;
        return v;
    }

    // Both bounds are inclusive.
    void checkRange(const char* name, int32_t v, int32_t lo, int32_t hi) const {
        if (v < lo || v > hi)
            fail(std::string("header value ") + name + " = " + std::to_string(v) + " is outside [" +
                 std::to_string(lo) + ", " + std::to_string(hi) + "]");
    }

    void readHeader() {
        uint32_t magic;
        need(4, "magic");
        // The magic is read at offset 0 directly, and the cursor is then placed after it for the
        // i32() calls.
        std::memcpy(&magic, m_base, 4);
        m_pos = 4;
        if (magic != kMagic) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%08x", magic);
            fail(std::string("bad magic ") + buf + " (not a ggml Whisper model)");
        }
        HParams& h = m_model.m_hp;
        h.nVocab = i32("n_vocab");
        h.nAudioCtx = i32("n_audio_ctx");
        h.nAudioState = i32("n_audio_state");
        h.nAudioHead = i32("n_audio_head");
        h.nAudioLayer = i32("n_audio_layer");
        h.nTextCtx = i32("n_text_ctx");
        h.nTextState = i32("n_text_state");
        h.nTextHead = i32("n_text_head");
        h.nTextLayer = i32("n_text_layer");
        h.nMels = i32("n_mels");
        h.ftype = i32("ftype");
        // The special tokens (end, start, languages, tasks, 1501 timestamps) need room above 256 bytes.
        checkRange("n_vocab", h.nVocab, 2048, kMaxVocab);
        // Every Whisper encoder takes 30 s windows: 3000 mel frames, halved by the strided convolution
        // to 1500 positions. Transcription is built on that window, so other values are refused
        // rather than read past (or short of) the window.
        if (h.nAudioCtx != kAudioCtx)
            fail("header value n_audio_ctx = " + std::to_string(h.nAudioCtx) +
                 " is not supported (Whisper models encode 30 s windows of " + std::to_string(kAudioCtx) +
                 " positions)");
        checkRange("n_audio_state", h.nAudioState, 1, kMaxState);
        // A head count is capped by the state width. Together with the divisibility checks below,
        // this guarantees a whole per-head width of at least 1.
        checkRange("n_audio_head", h.nAudioHead, 1, h.nAudioState);
        checkRange("n_audio_layer", h.nAudioLayer, 1, kMaxLayers);
        checkRange("n_text_ctx", h.nTextCtx, 1, kMaxCtx);
        checkRange("n_text_state", h.nTextState, 1, kMaxState);
        checkRange("n_text_head", h.nTextHead, 1, h.nTextState);
        checkRange("n_text_layer", h.nTextLayer, 1, kMaxLayers);
        checkRange("n_mels", h.nMels, 1, kMaxMels);
        if (h.nAudioState % h.nAudioHead != 0)
            fail("n_audio_state " + std::to_string(h.nAudioState) + " is not divisible by n_audio_head " +
                 std::to_string(h.nAudioHead));
        if (h.nTextState % h.nTextHead != 0)
            fail("n_text_state " + std::to_string(h.nTextState) + " is not divisible by n_text_head " +
                 std::to_string(h.nTextHead));
        // Quantised files add 1000 × version, so only the remainder is tested: 2008 gives 8.
        // Negative values are refused first, because % keeps the sign and −999 would give a
        // remainder of −999.
        const int32_t ftype = h.ftype % 1000;
        if (h.ftype < 0 ||
            !(ftype == 0 || ftype == 1 || (ftype >= 2 && ftype <= 3) || (ftype >= 7 && ftype <= 9)))
            fail("unsupported ftype " + std::to_string(h.ftype));
    }

    void readFilters() {
        // The filter count and width are stored again before the filter data and must agree with
        // the header and with a 400-point DFT.
        const int32_t nMel = i32("mel filter count");
        const int32_t nFft = i32("mel filter width");
        if (nMel != m_model.m_hp.nMels)
            fail("mel filterbank has " + std::to_string(nMel) + " filters but n_mels is " +
                 std::to_string(m_model.m_hp.nMels));
        if (nFft != 201)
            fail("mel filter width " + std::to_string(nFft) + ", expected 201 (n_fft 400)");
        // Computed in int64; the largest accepted size is 512 × 201 × 4 = 411,648 bytes.
        const int64_t bytes = int64_t{nMel} * nFft * 4;
        need(bytes, "mel filterbank");
        m_model.m_filters.resize(static_cast<size_t>(nMel) * nFft);
        // The filters are copied out of the mapping rather than viewed in place, so their
        // alignment does not depend on the file offset.
        std::memcpy(m_model.m_filters.data(), m_base + m_pos, static_cast<size_t>(bytes));
        m_pos += bytes;
        m_model.m_filterWidth = nFft;
        // Rejected at load time, so that no NaN or infinity enters a mel computation that uses
        // these filters.
        for (float f : m_model.m_filters)
            if (!std::isfinite(f))
                fail("mel filterbank holds a value that is not finite");
    }

    void readVocabulary() {
        const int32_t count = i32("vocabulary size");
        // The count of ordinary tokens may not exceed n_vocab, and it must be at least 256.
        if (count < 256 || count > m_model.m_hp.nVocab)
            fail("vocabulary holds " + std::to_string(count) + " tokens; expected 256 .. n_vocab (" +
                 std::to_string(m_model.m_hp.nVocab) + ")");
        // The special tokens follow the ordinary ones: end, start, languages, tasks, timestamps.
        const int64_t specials = int64_t{m_model.m_hp.nVocab} - count;
        // Requires room for 1501 timestamp tokens plus at least end and start. For example,
        // n_vocab 51864 with 50256 ordinary tokens leaves 1608 special ids, above the 1503 needed.
        if (specials < 1501 + 2)
            fail("n_vocab " + std::to_string(m_model.m_hp.nVocab) +
                 " leaves no room for the special tokens after " + std::to_string(count) + " ordinary ones");
        m_model.m_vocab.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            // This label exists only for error messages, so a failure names the exact token index.
            const std::string item = "vocabulary token " + std::to_string(i);
            need(4, item + " length");
            uint32_t len;
            std::memcpy(&len, m_base + m_pos, 4);
            m_pos += 4;
            // The length is capped before need(), so a huge value is reported as absurd rather
            // than as a truncation.
            if (len > kMaxTokenBytes)
                fail(item + " has an absurd length " + std::to_string(len));
            need(len, item);
            // Tokens are copied into std::string, so the vocabulary does not depend on the
            // mapping; a length of 0 gives an empty token.
            m_model.m_vocab.emplace_back(reinterpret_cast<const char*>(m_base + m_pos), len);
            m_pos += len;
        }
    }

    void readTensors() {
        std::map<std::string, size_t> seen;
        // Records are read until the cursor lands exactly on the file end. Any trailing fragment
        // shorter than a record header fails inside i32() as truncated.
        while (m_pos < m_size) {
            const std::string where = "tensor " + std::to_string(m_model.m_tensors.size()) + " header";
            // Record layout: n_dims, name length and type, then n_dims dimensions, then the name,
            // then the data.
            const int32_t nDims = i32(where + " (n_dims)");
            const int32_t nameLen = i32(where + " (name length)");
            const int32_t type = i32(where + " (type)");
            if (nDims < 1 || nDims > 4)
                fail(where + ": n_dims " + std::to_string(nDims) + " is outside [1, 4]");
            if (nameLen < 1 || nameLen > kMaxNameLength)
                fail(where + ": name length " + std::to_string(nameLen) + " is outside [1, " +
                     std::to_string(kMaxNameLength) + "]");
            Tensor t;
            t.nDims = nDims;
            int64_t elements = 1;
            for (int d = 0; d < nDims; ++d) {
                const int32_t ne = i32(where + " (dimension)");
                // Each dimension is at most 2^24, and the running product is checked after every
                // step against 2^34. The largest product ever formed is therefore 2^58, which fits
                // in int64.
                if (ne < 1 || ne > (1 << 24))
                    fail(where + ": dimension " + std::to_string(d) + " = " + std::to_string(ne) +
                         " is not valid");
                t.ne[d] = ne;
                elements *= ne;
                if (elements > (int64_t{1} << 34))
                    fail(where + ": too many elements");
            }
            need(nameLen, where + " (name)");
            t.name.assign(reinterpret_cast<const char*>(m_base + m_pos), static_cast<size_t>(nameLen));
            m_pos += nameLen;
            const std::string item = "tensor '" + t.name + "'";
            // The type is validated only after the name is read, so the message can name the
            // tensor.
            if (!isSupportedTensorType(type))
                fail(item + " has unsupported type " + std::to_string(type));
            t.type = static_cast<TensorType>(type);
            // Only the innermost row must consist of whole blocks. A q8_0 row of 384 is 12 blocks;
            // a row of 200 is refused.
            if (t.ne[0] % typeBlockElements(t.type) != 0)
                fail(item + ": row length " + std::to_string(t.ne[0]) + " is not a multiple of the " +
                     tensorTypeName(t.type) + " block size");
            t.bytes = typeBytes(t.type, elements);
            need(t.bytes, item + " data");
            // The data stays in the mapping. offset records where it starts, which
            // quantiseModelFile uses to find the end of the file header.
            t.data = m_base + m_pos;
            t.offset = m_pos;
            m_pos += t.bytes;
            // Duplicate names are refused, so the index maps each name to exactly one record.
            if (seen.count(t.name))
                fail(item + " appears twice");
            seen[t.name] = m_model.m_tensors.size();
            m_model.m_tensors.push_back(std::move(t));
        }
        m_index = std::move(seen);
    }

    // --------------------------------------------------------------------- shape checks and views

    const Tensor& find(const std::string& name) {
        // Marks the name as used; resolve() later rejects any tensor that was never looked up.
        auto it = m_index.find(name);
        if (it == m_index.end())
            fail("tensor '" + name + "' is missing");
        m_used[name] = true;
        return m_model.m_tensors[it->second];
    }

    static std::string shapeText(const std::vector<int64_t>& dims) {
        std::string s = "[";
        for (size_t i = 0; i < dims.size(); ++i)
            s += (i ? ", " : "") + std::to_string(dims[i]);
        return s + "]";
    }

    // Compares innermost-first shapes, ignoring dimensions of size 1 (biases may be stored 2-D).
    void checkShape(const Tensor& t, std::vector<int64_t> expected) {
        // Example: a bias stored as {1, 384} matches an expected {384}. A conv kernel {3, 80, 384}
        // matches {3, in = 80, out = 384}.
        std::vector<int64_t> got;
        for (int d = 0; d < t.nDims; ++d)
            if (t.ne[d] != 1)
                got.push_back(t.ne[d]);
        std::vector<int64_t> want;
        for (int64_t e : expected)
            if (e != 1)
                want.push_back(e);
        if (got != want) {
            std::vector<int64_t> all(t.ne.begin(), t.ne.begin() + t.nDims);
            fail("tensor '" + t.name + "' has shape " + shapeText(all) + ", expected " + shapeText(expected));
        }
    }

    // A 1-D check after dropping size-1 dimensions; the result comes from floats(), so it may be a
    // view or a copy.
    const float* vector(const std::string& name, int64_t n) {
        const Tensor& t = find(name);
        checkShape(t, {n});
        return floats(t);
    }

    // Small vectors used in place when f32 and aligned; any other stored type gets an f32 copy.
    const float* floats(const Tensor& t) {
        // The mapping starts on a page boundary, so in-place use depends only on whether the
        // tensor's file offset is a multiple of 4.
        if (t.type == TensorType::f32 && reinterpret_cast<uintptr_t>(t.data) % alignof(float) == 0)
            return reinterpret_cast<const float*>(t.data);
        // Adding to the outer vector may reallocate it, but moving the inner vectors keeps their
        // heap buffers, so pointers handed out earlier stay valid.
        auto& copy = m_model.m_ownedVectors.emplace_back(static_cast<size_t>(t.elements()));
        kernels::toFloat(t.type, t.data, copy.data(), t.elements());
        return copy.data();
    }

    // Expects ne = {cols, rows}. For the token embedding that is {n_text_state, n_vocab}.
    Matrix matrix(const std::string& name, int64_t rows, int64_t cols) {
        const Tensor& t = find(name);
        checkShape(t, {cols, rows});
        return view(t, rows, cols);
    }

    Matrix view(const Tensor& t, int64_t rows, int64_t cols) {
        Matrix m;
        m.type = t.type;
        m.data = t.data;
        m.rows = rows;
        m.cols = cols;
        // Example: q8_0 with cols 384 gives 408 bytes per row, so row(r) begins at r × 408.
        m.rowBytes = typeBytes(t.type, cols);
        return m;
    }

    Norm norm(const std::string& prefix, int64_t n) {
        return {vector(prefix + ".weight", n), vector(prefix + ".bias", n)};
    }

    // Without a bias, l.bias stays null; attention() uses this for keys.
    Linear linear(const std::string& prefix, int64_t out, int64_t in, bool hasBias = true) {
        Linear l;
        l.weight = matrix(prefix + ".weight", out, in);
        if (hasBias)
            l.bias = vector(prefix + ".bias", out);
        return l;
    }

    // kvIn is the width of the key and value input. It equals n for self-attention and
    // n_audio_state for decoder cross-attention; query and out are always n × n.
    AttentionWeights attention(const std::string& prefix, int64_t n, int64_t kvIn) {
        AttentionWeights a;
        a.query = linear(prefix + ".query", n, n);
        a.key = linear(prefix + ".key", n, kvIn, false);
        a.value = linear(prefix + ".value", n, kvIn);
        a.out = linear(prefix + ".out", n, n);
        return a;
    }

    // The kernel width of 3 is innermost, so each output channel's row holds in × 3 values.
    // Quantised kernels are refused here.
    Matrix conv(const std::string& name, int64_t out, int64_t in) {
        const Tensor& t = find(name);
        checkShape(t, {3, in, out});
        if (t.type != TensorType::f32 && t.type != TensorType::f16)
            fail("tensor '" + name + "' must be f32 or f16, not " + tensorTypeName(t.type));
        return view(t, out, in * 3);
    }

    // Every tensor the architecture needs must be present with the shape the header implies. The
    // order of the lookups only decides which error is reported first.
    void resolve() {
        const HParams& h = m_model.m_hp;
        const int64_t na = h.nAudioState, nt = h.nTextState;
        EncoderWeights& e = m_model.m_enc;
        e.conv1 = conv("encoder.conv1.weight", na, h.nMels);
        e.conv1Bias = vector("encoder.conv1.bias", na);
        e.conv2 = conv("encoder.conv2.weight", na, na);
        e.conv2Bias = vector("encoder.conv2.bias", na);
        {
            // Stored as {na, nAudioCtx}: one row of na values per position.
            const Tensor& t = find("encoder.positional_embedding");
            checkShape(t, {na, h.nAudioCtx});
            e.positions = floats(t);
        }
        for (int l = 0; l < h.nAudioLayer; ++l) {
            const std::string p = "encoder.blocks." + std::to_string(l);
            EncoderLayerWeights w;
            w.attnLn = norm(p + ".attn_ln", na);
            w.attn = attention(p + ".attn", na, na);
            w.mlpLn = norm(p + ".mlp_ln", na);
            w.fc1 = linear(p + ".mlp.0", 4 * na, na);
            w.fc2 = linear(p + ".mlp.2", na, 4 * na);
            e.layers.push_back(w);
        }
        e.lnPost = norm("encoder.ln_post", na);

        DecoderWeights& d = m_model.m_dec;
        d.tokenEmbedding = matrix("decoder.token_embedding.weight", h.nVocab, nt);
        {
            const Tensor& t = find("decoder.positional_embedding");
            checkShape(t, {nt, h.nTextCtx});
            d.positions = floats(t);
        }
        for (int l = 0; l < h.nTextLayer; ++l) {
            const std::string p = "decoder.blocks." + std::to_string(l);
            DecoderLayerWeights w;
            w.attnLn = norm(p + ".attn_ln", nt);
            w.attn = attention(p + ".attn", nt, nt);
            w.crossLn = norm(p + ".cross_attn_ln", nt);
            w.cross = attention(p + ".cross_attn", nt, na);
            w.mlpLn = norm(p + ".mlp_ln", nt);
            w.fc1 = linear(p + ".mlp.0", 4 * nt, nt);
            w.fc2 = linear(p + ".mlp.2", nt, 4 * nt);
            d.layers.push_back(w);
        }
        d.ln = norm("decoder.ln", nt);

        // After every needed tensor has been fetched, any leftover record in the file is an error,
        // for example a block beyond n_audio_layer.
        for (const Tensor& t : m_model.m_tensors)
            if (!m_used.count(t.name))
                fail("unexpected tensor '" + t.name + "'");

        // Counts only tensors whose second dimension exceeds 1 (matrices and conv kernels), so f32
        // vectors do not decide the model's type.
        std::map<TensorType, int> counts;
        for (const Tensor& t : m_model.m_tensors)
            if (t.nDims >= 2 && t.ne[1] > 1)
                ++counts[t.type];
        int best = -1;
        // std::map visits types in ascending enum order and the comparison is strict, so a tie
        // goes to the lower value: equal counts of f16 and q8_0 give f16. With no matrix at all,
        // the default m_weightType remains.
        for (auto& [type, n] : counts)
            if (n > best) {
                best = n;
                m_model.m_weightType = type;
            }
    }

    Model& m_model;
    const uint8_t* m_base = nullptr;
    int64_t m_size = 0;
    int64_t m_pos = 0;
    std::map<std::string, size_t> m_index;
    std::map<std::string, bool> m_used;
};

// Unmaps with the same length that was passed to mmap.
Model::~Model() {
    if (m_map)
        ::munmap(m_map, static_cast<size_t>(m_fileSize));
}

std::shared_ptr<const Model> Model::load(const std::string& path) {
    // Uses new rather than make_shared, because the constructor is private and make_shared cannot
    // reach it.
    std::shared_ptr<Model> model(new Model());
    ModelLoader(*model).load(path);
    return model;
}

// Catches WhisperError as well as standard library exceptions such as std::bad_alloc. The error
// pointer may be null.
std::shared_ptr<const Model> Model::tryLoad(const std::string& path, std::string* error) noexcept {
    try {
        return load(path);
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
    }
    return nullptr;
}

// A linear scan over the records, independent of the loader's name index; it returns null when the
// name is absent.
const Tensor* Model::tensor(const std::string& name) const {
    for (const Tensor& t : m_tensors)
        if (t.name == name)
            return &t;
    return nullptr;
}

} // namespace quorvel::whisper
