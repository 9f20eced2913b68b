/*
 * Fetches an https resource with HTTP/1.1 over TLS and passes its body, under a byte cap and a
 * deadline, to memory or to a hashing file writer. https_get drives it: for each hop it parses the
 * URL, opens a new connection, sends one GET and collects the head, then follows a redirect,
 * fails, or gives the body to the chunked or the plain loop. BodyReader joins the body bytes that
 * arrived with the head to those still in the stream, and BodySink hides the destination and
 * updates progress. HashingFileWriter digests bytes as they are buffered, so its summary needs no
 * second read; sha256_file gives the same digest for a file already on disk.
 */
#include "core/updater_transfer.hpp"

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/version.hpp"
#include "core/update_manifest.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::core {

namespace {

constexpr int max_redirects = 5;
constexpr size_t head_piece = 4'096;
constexpr size_t head_limit = 65'536;
constexpr size_t body_piece = 32'768;
constexpr size_t chunk_line_limit = 256;

// An unsigned number in `base` with an optional leading "+", fitting in T.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, int base)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    T value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars takes no sign or "0x" for an unsigned type and stops at the first foreign
    // character, so "++5", "-1", "12a" and base 16 "0x10" are refused. So is 65536 for a uint16_t,
    // through the range error.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The range from '\t' to '\r' is codes 9 to 13: tab, line feed, vertical tab, form feed and
// carriage return.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool has_forbidden_byte(std::string_view text)
{
    // unsigned char matters: as a signed char, bytes from 0x80 up would be negative and count as
    // control bytes.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F)
            return true;
    return false;
}

// A view, not a copy: it is invalid once the underlying vector grows.
std::string_view as_text(std::span<const uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// When a request of `size` bytes at most must be over.
std::chrono::steady_clock::time_point request_deadline(std::chrono::steady_clock::time_point start, uint64_t size,
                                                       const TransferSettings& settings)
{
    auto floor = settings.connect_timeout + settings.receive_timeout;
    // At least 1, so a setting of 0 cannot divide by zero. The division yields whole seconds:
    // 157'286'400 bytes at 65'536 bytes per second add 2'400 s to the two timeouts, and less than
    // one second's worth adds nothing.
    uint64_t rate = std::max<uint64_t>(settings.min_bytes_per_second, 1);
    auto transfer = std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(size / rate * 1000, INT64_MAX / 2)));
    return start + floor + transfer;
}

// One hop's connection, opened with the transfer's texts, its every step ending by `deadline`.
Result<std::unique_ptr<net::TlsStream>> open_connection(const HttpsUrl& url, const TransferSettings& settings,
                                                        std::chrono::steady_clock::time_point deadline)
{
    auto config = net::TlsConfig::create(settings.trust);
    if (!config)
        return fail(std::move(config.error()).context("Versiones TLS por defecto fallaron"));
    // Refused before the lookup, so a name unfit for TLS causes no network traffic.
    if (!net::is_valid_tls_server_name(url.host))
        return fail(fmt::format("Host TLS invalido: {}", url.host));
    // Tells a lookup that found no address from one that failed, as the two get different
    // messages.
    bool no_address = false;
    auto address = net::resolve_first(url.host, url.port, net::ResolveOptions {&no_address, nullptr, deadline, {}});
    if (!address) {
        if (no_address)
            return fail(fmt::format("Sin direccion IP para {}:{}", url.host, url.port));
        return fail(std::move(address.error()).context(fmt::format("No se pudo resolver {}:{}", url.host, url.port)));
    }
    auto socket = net::connect_tcp(*address, net::time_left(deadline, settings.connect_timeout));
    if (!socket)
        return fail(std::move(socket.error()).context(fmt::format("No se pudo conectar con {}:{}", url.host, url.port)));
    (void)net::set_receive_timeout(*socket, settings.receive_timeout);
    (void)net::set_send_timeout(*socket, settings.send_timeout);
    auto stream = net::TlsStream::create(*config, std::move(*socket), url.host);
    if (!stream)
        return fail(std::move(stream.error()).context("Error al iniciar sesion TLS"));
    (*stream)->set_deadline(deadline);
    return std::move(*stream);
}

std::string build_request(const HttpsUrl& url)
{
    // The default port is left out of Host; another one is appended, as in "host:8443".
    std::string host = url.port == 443 ? url.host : fmt::format("{}:{}", url.host, url.port);
    // The body loops undo no compression, hence "identity". "Connection: close" lets the end of
    // the stream mark the end of a body without a length. The path goes in unescaped, so url must
    // come from parse_https_url, which refuses spaces and control bytes.
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: vintralume-studio/{}\r\nAccept: */*\r\n"
                       "Accept-Encoding: identity\r\nConnection: close\r\n\r\n",
                       url.path, host, studio_version);
}

// The parts of a response head that https_get acts on. content_length is empty both when the
// header is absent and when its value is not a number.
struct ResponseHead {
    uint32_t status = 0;
    std::optional<uint64_t> content_length;
    bool chunked = false;
    std::optional<std::string> location;
};

// Expects the head without its closing blank line. The lines are views into head_text, while the
// result owns its strings and may outlive it.
Result<ResponseHead> parse_head(std::string_view head_text)
{
    ResponseHead head;
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        size_t end = head_text.find("\r\n", start);
        lines.push_back(head_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // The last line has no CRLF behind it, because the caller cut the text there.
        if (end == std::string_view::npos)
            break;
        start = end + 2;
    }
    std::string_view first = lines.front();
    // The second white-space separated word of the status line.
    std::optional<uint16_t> status;
    {
        // "HTTP/1.1 200 OK" gives three words and status 200. Runs of white space make no empty
        // words, and a line with fewer than two words is an error.
        std::vector<std::string_view> words;
        size_t i = 0;
        while (i < first.size()) {
            while (i < first.size() && is_ascii_space(first[i]))
                ++i;
            size_t j = i;
            while (j < first.size() && !is_ascii_space(first[j]))
                ++j;
            if (j > i)
                words.push_back(first.substr(i, j - i));
            i = j;
        }
        if (words.size() >= 2)
            status = parse_unsigned<uint16_t>(words[1], 10);
    }
    if (!status)
        return fail(fmt::format("Respuesta HTTP invalida: {}", first));
    head.status = *status;
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos)
            continue;
        // Header names ignore case, so they are compared in lower case.
        std::string name = ascii_lower(trim_unicode_whitespace(lines[i].substr(0, colon)));
        std::string_view value = trim_unicode_whitespace(lines[i].substr(colon + 1));
        if (name == "content-length")
            head.content_length = parse_unsigned<uint64_t>(value, 10);
        else if (name == "transfer-encoding" && ascii_lower(value).find("chunked") != std::string::npos)
            head.chunked = true;
        else if (name == "location")
            head.location = std::string(value);
    }
    return head;
}

// Reads from the connection, first handing out the body bytes that came with the head.
class BodyReader {
public:
    BodyReader(net::Stream& stream, std::vector<uint8_t> leftover) : stream_(stream), leftover_(std::move(leftover)) {}

    // One call serves either the leftover or the stream, never both, so it may return fewer bytes
    // than asked before the body ends. For a non-empty buffer, 0 can come only from the stream.
    net::IoResult<size_t> read(std::span<uint8_t> buffer)
    {
        if (offset_ < leftover_.size()) {
            size_t n = std::min(buffer.size(), leftover_.size() - offset_);
            std::copy_n(leftover_.begin() + static_cast<ptrdiff_t>(offset_), n, buffer.begin());
            offset_ += n;
            return n;
        }
        return stream_.read_some(buffer);
    }

private:
    net::Stream& stream_;
    std::vector<uint8_t> leftover_;
    size_t offset_ = 0;
};

// Holds pointers to the caller's destination and counters, which must outlive it; progress may be
// null.
class BodySink {
public:
    BodySink(HttpSink sink, const DownloadProgress* progress) : sink_(sink), progress_(progress) {}

    // running_total already includes this piece. The counters move after the piece is stored, so a
    // failed write is not reported as progress.
    Status put(std::span<const uint8_t> piece, uint64_t running_total, std::optional<uint64_t> total_hint)
    {
        if (auto* memory = std::get_if<std::vector<uint8_t>*>(&sink_)) {
            (*memory)->insert((*memory)->end(), piece.begin(), piece.end());
        } else {
            VL_TRY(std::get<HashingFileWriter*>(sink_)->write(piece));
        }
        if (progress_) {
            if (progress_->downloaded)
                progress_->downloaded->store(running_total);
            if (total_hint && progress_->total)
                progress_->total->store(*total_hint);
        }
        return {};
    }

private:
    HttpSink sink_;
    const DownloadProgress* progress_;
};

Status read_identity_body(BodyReader& reader, const ResponseHead& head, uint64_t cap, BodySink& sink,
                          const DownloadProgress* progress)
{
    // For the progress display only: the server's length comes first, then the expected size. The
    // loop's end depends on content_length alone.
    std::optional<uint64_t> total_hint = head.content_length;
    if (!total_hint && progress)
        total_hint = progress->expected_size;
    std::vector<uint8_t> buffer(body_piece);
    uint64_t total = 0;
    for (;;) {
        size_t want = body_piece;
        if (head.content_length) {
            if (total >= *head.content_length)
                break;
            // Never asks past the declared end: for 40'000 bytes, reads ask for at most 32'768
            // and, after a full first one, 7'232. A length of 0 ends the loop before a read.
            want = static_cast<size_t>(std::min<uint64_t>(want, *head.content_length - total));
        }
        auto n = reader.read(std::span(buffer.data(), want));
        if (!n) {
            // A stream cut off without TLS's closing message is treated as an ordinary end; the
            // check after the loop still reports a body shorter than its Content-Length.
            if (n.error().kind == net::IoFailure::TlsUnexpectedEof)
                break;
            return fail(std::move(n.error().error).context("Error leyendo datos HTTPS"));
        }
        if (*n == 0)
            break;
        total += *n;
        // Tested before put, so the piece that crosses the cap never reaches the sink.
        if (total > cap)
            return fail("Descarga excedió el tamaño máximo permitido");
        VL_TRY(sink.put(std::span(buffer.data(), *n), total, total_hint));
    }
    if (head.content_length && total < *head.content_length)
        return fail(fmt::format("Descarga incompleta ({} de {} bytes)", total, *head.content_length));
    return {};
}

// Each round takes a size line in hexadecimal, that many data bytes and a CRLF, until a size of 0.
// Unlike in the plain body, an early end of the stream is an error.
Status read_chunked(BodyReader& reader, uint64_t cap, BodySink& sink, const DownloadProgress* progress)
{
    std::optional<uint64_t> total_hint;
    if (progress)
        total_hint = progress->expected_size;
    std::vector<uint8_t> buffer(body_piece);
    uint64_t total = 0;
    for (;;) {
        std::string line;
        // Read byte by byte, since BodyReader cannot take bytes back and a larger read could
        // swallow chunk data. The 256-byte limit includes the CRLF.
        while (!line.ends_with("\r\n")) {
            uint8_t byte;
            auto n = reader.read(std::span(&byte, 1));
            if (!n)
                return fail(std::move(n.error().error));
            if (*n == 0)
                return fail("EOF leyendo linea de tamano de chunk");
            line += static_cast<char>(byte);
            if (line.size() > chunk_line_limit)
                return fail("Linea de chunk demasiado larga");
        }
        line.resize(line.size() - 2);
        std::string text = utf8_lossy(line);
        // What follows a ';' is a chunk extension and is ignored: "1a;x=y" gives 26. Without one,
        // find returns npos and the whole line is used.
        std::string_view size_text = trim_unicode_whitespace(std::string_view(text).substr(0, text.find(';')));
        auto size = parse_unsigned<uint64_t>(size_text, 16);
        if (!size)
            return fail(fmt::format("Chunk HTTP invalido: '{}'", text));
        // What follows the last chunk stays unread; https_get drops the connection afterwards.
        if (*size == 0)
            return {};
        uint64_t left = *size;
        while (left > 0) {
            // The declared size allocates nothing: data passes through the fixed buffer, so a huge
            // chunk size runs into the cap, not into memory.
            size_t want = static_cast<size_t>(std::min<uint64_t>(left, body_piece));
            auto n = reader.read(std::span(buffer.data(), want));
            if (!n)
                return fail(std::move(n.error().error).context("Error leyendo chunk HTTPS"));
            if (*n == 0)
                return fail("Fin inesperado dentro de chunk HTTPS");
            left -= *n;
            total += *n;
            if (total > cap)
                return fail("Descarga chunked excedió tamaño máximo permitido");
            VL_TRY(sink.put(std::span(buffer.data(), *n), total, total_hint));
        }
        uint8_t crlf[2];
        size_t got = 0;
        // The two bytes may arrive in separate reads.
        while (got < 2) {
            auto n = reader.read(std::span(crlf + got, 2 - got));
            if (!n)
                return fail(std::move(n.error().error).context("Falta terminador CRLF de chunk"));
            if (*n == 0)
                return fail("Falta terminador CRLF de chunk");
            got += *n;
        }
        // Anything else here means that the declared size and the data are out of step, so the
        // next size line could not be trusted.
        if (crlf[0] != '\r' || crlf[1] != '\n')
            return fail("Falta terminador CRLF de chunk");
    }
}

} // namespace

Result<HttpsUrl> parse_https_url(std::string_view url)
{
    std::string_view trimmed = trim_unicode_whitespace(url);
    if (!trimmed.starts_with("https://"))
        return fail(fmt::format("Solo se permiten URLs https:// (recibido: {})", trimmed));
    // Control bytes or spaces would end up in the request line (header injection).
    if (has_forbidden_byte(trimmed))
        return fail(fmt::format("URL con caracteres no permitidos: {}", utf8_lossy(trimmed)));
    std::string_view rest = trimmed.substr(8);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    HttpsUrl parsed;
    parsed.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        parsed.host = authority.substr(0, colon);
        // A port that is empty, not a number or above 65535 falls back to 443.
        parsed.port = parse_unsigned<uint16_t>(authority.substr(colon + 1), 10).value_or(443);
    } else {
        parsed.host = authority;
    }
    if (parsed.host.empty())
        return fail(fmt::format("Host vacio en URL: {}", trimmed));
    return parsed;
}

// Returns the next URL as text; https_get runs it through parse_https_url on its next pass, which
// applies the scheme and character checks to it.
Result<std::string> resolve_redirect(std::string_view current_url, std::string_view location)
{
    std::string_view trimmed = trim_unicode_whitespace(location);
    if (trimmed.starts_with("https://"))
        return std::string(trimmed);
    // Without this test the text would pass for a path on the current host.
    if (trimmed.starts_with("http://"))
        return fail("Redireccion insegura a HTTP rechazada");
    HttpsUrl current = VL_TRY(parse_https_url(current_url));
    std::string base = "https://" + current.host;
    if (current.port != 443)
        base += ":" + std::to_string(current.port);
    if (trimmed.starts_with('/'))
        return base + std::string(trimmed);
    return base + "/" + std::string(trimmed);
}

// Redirect bodies are dropped; only a 200 response reaches the sink. A failure midway leaves the
// bytes already delivered there, so the caller must discard them.
Status https_get(std::string_view url, uint64_t cap, HttpSink sink, const DownloadProgress* progress,
                 const TransferSettings& settings)
{
    // The declared size is the body's limit: a longer body is cut as soon as it passes it.
    if (progress && progress->expected_size)
        cap = std::min(cap, *progress->expected_size);
    std::string current(url);
    int requests = 0;
    for (;;) {
        // Counts requests already sent: after five redirects 5 > 5 is false and a sixth request
        // goes out, but a seventh is refused.
        if (requests > max_redirects)
            return fail("Demasiadas redirecciones HTTPS");
        HttpsUrl target = VL_TRY(parse_https_url(current));
        const auto start = std::chrono::steady_clock::now();
        // The body's length is still unknown, so the deadline allows for one as long as the cap.
        auto stream = VL_TRY(open_connection(target, settings, request_deadline(start, cap, settings)));
        if (auto written = stream->write_all(build_request(target)); !written)
            return fail(std::move(written.error().error).context("Error enviando solicitud HTTPS"));
        if (auto flushed = stream->flush(); !flushed)
            return fail(std::move(flushed.error().error));
        ++requests;

        std::vector<uint8_t> buffer;
        size_t head_end = std::string_view::npos;
        size_t searched = 0; // no blank line starts before this offset
        for (;;) {
            if (buffer.size() >= 4) {
                // Same answer as a search from the start; a head trickled byte by byte stays linear.
                head_end = as_text(buffer).find("\r\n\r\n", searched);
                if (head_end != std::string_view::npos)
                    break;
                // The last three bytes may begin a blank line that the next read completes. With
                // 4'096 bytes, starts up to 4'092 have been tested, so the search resumes at
                // 4'093.
                searched = buffer.size() - 3;
            }
            // Tested before a read, so the buffer holds at most 65'536 + 4'096 = 69'632 bytes.
            if (buffer.size() > head_limit)
                return fail("Cabecera HTTP demasiado grande");
            size_t old = buffer.size();
            buffer.resize(old + head_piece);
            auto n = stream->read_some(std::span(buffer.data() + old, head_piece));
            if (!n)
                return fail(std::move(n.error().error).context("Error leyendo cabecera HTTPS"));
            // Cuts the unused part of the piece, whose zeros would otherwise be searched and
            // passed on as body.
            buffer.resize(old + *n);
            if (*n == 0)
                return fail("Conexion cerrada antes de recibir cabeceras HTTP");
        }
        // head_end counts bytes of buffer, not of head_text, whose length can differ once invalid
        // UTF-8 is replaced.
        std::string head_text = utf8_lossy(as_text(std::span(buffer.data(), head_end)));
        ResponseHead head = VL_TRY(parse_head(head_text));

        const uint32_t s = head.status;
        if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
            if (!head.location)
                return fail(fmt::format("HTTP {} sin cabecera Location", s));
            // Resolved against the URL just requested, not the first one, so chains of relative
            // redirects work. The old connection ends with this pass.
            current = VL_TRY(resolve_redirect(current, *head.location));
            continue;
        }
        // The redirect codes not listed above, such as 300 and 304, end here as errors too.
        if (s != 200)
            return fail(fmt::format("Servidor de actualizaciones respondio HTTP {}", s));
        if (head.content_length && *head.content_length > cap)
            return fail(fmt::format("Archivo remoto excede limite permitido ({} bytes)", *head.content_length));
        // With the real length known, which is at most the cap, the deadline is set again from the
        // same start, so time already spent still counts.
        if (head.content_length)
            stream->set_deadline(request_deadline(start, *head.content_length, settings));

        // The 4 skips the blank line's CRLF pair. With head_end at 300 and 4'096 bytes read, 3'792
        // body bytes are handed over.
        BodyReader reader(*stream, std::vector<uint8_t>(buffer.begin() + static_cast<ptrdiff_t>(head_end + 4), buffer.end()));
        BodySink body_sink(sink, progress);
        // Chunked framing takes precedence over a Content-Length, which then serves only for the
        // cap and the deadline.
        if (head.chunked)
            return read_chunked(reader, cap, body_sink, progress);
        return read_identity_body(reader, head, cap, body_sink, progress);
    }
}

// Runs the chunk loop on a stream the caller has already opened. The cap is used as given: it is
// not lowered to progress->expected_size as in https_get.
Status read_chunked_body(net::Stream& stream, std::span<const uint8_t> leftover, uint64_t cap, HttpSink sink,
                         const DownloadProgress* progress)
{
    BodyReader reader(stream, std::vector<uint8_t>(leftover.begin(), leftover.end()));
    BodySink body_sink(sink, progress);
    return read_chunked(reader, cap, body_sink, progress);
}

// ---- digests ----

HashingFileWriter::HashingFileWriter(int fd) : fd_(fd), sha_(EVP_MD_CTX_new())
{
    // write never fills the buffer beyond buffer_size, so this one allocation lasts for the
    // writer's life.
    buffer_.reserve(buffer_size);
    EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
}

// finish closes the descriptor, so a finished writer flushes nothing here. For an unfinished one
// the flush error is lost; a caller that must know calls finish.
HashingFileWriter::~HashingFileWriter()
{
    if (fd_)
        (void)flush();
    EVP_MD_CTX_free(sha_);
}

// Digest and count advance when bytes enter the buffer, so they run ahead of the file until flush
// succeeds. With 10 bytes free, a piece of 25 puts in 10, then flushes and puts in the other 15.
Status HashingFileWriter::write(std::span<const uint8_t> piece)
{
    while (!piece.empty()) {
        if (buffer_.size() == buffer_size)
            VL_TRY(flush());
        size_t take = std::min(piece.size(), buffer_size - buffer_.size());
        buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(take));
        EVP_DigestUpdate(sha_, piece.data(), take);
        bytes_ += take;
        piece = piece.subspan(take);
    }
    return {};
}

Status HashingFileWriter::flush()
{
    size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = ::write(fd_.get(), buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            // Drops the part already written, so a later flush, including the destructor's,
            // resumes at the first unwritten byte and does not repeat data.
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(done));
            return fail(Error::system(error));
        }
        // Without this case a write that accepts nothing would loop forever.
        if (n == 0) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(done));
            return fail("no se pudo escribir el búfer completo (0 bytes aceptados)");
        }
        done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return {};
}

// May succeed only once: EVP_DigestFinal_ex ends the digest and the descriptor is closed, so no
// write may follow. If the flush fails, neither has happened yet.
Result<HashingFileWriter::Summary> HashingFileWriter::finish()
{
    VL_TRY(flush());
    Summary summary;
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha_, summary.digest.data(), &length);
    summary.bytes = bytes_;
    fd_.close();
    return summary;
}

Result<FileDigest> sha256_file(const std::filesystem::path& path)
{
    auto cannot_open = [&](int error) {
        return fail(Error::system(error).context(fmt::format("No se pudo abrir archivo para SHA-256: {}", path.string())));
    };
    // Only a regular file of its own name: a FIFO there must not block, a link must not lead elsewhere.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd)
        return cannot_open(errno);
    struct stat st {};
    // fstat asks about the open descriptor, not the path, so the file checked is the file read
    // even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        return cannot_open(errno);
    // A folder opens read-only without an error, and so does a FIFO with O_NONBLOCK, so the type
    // has to be tested here.
    if (!S_ISREG(st.st_mode))
        return cannot_open(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::vector<uint8_t> buffer(65'536);
    // Counted from the reads rather than taken from st_size, so size and digest describe the same
    // bytes.
    uint64_t bytes = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(Error::system(errno));
        if (n == 0)
            break;
        EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<size_t>(n));
        bytes += static_cast<uint64_t>(n);
    }
    std::array<uint8_t, 32> digest {};
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha.get(), digest.data(), &length);
    return FileDigest {to_hex_lower(digest), bytes};
}

} // namespace vl::core
