/*
 * Renders an exhibit PDF in two passes over the same rows from DocumentBuilder. The counting pass
 * records every line break on the builder's layout tape and notes the first page of each message
 * and group event. The verification section's page count is then settled by trial, so that the
 * page total printed in every footer is true. The drawing pass replays the tape in three
 * overlapping stages: a building thread cuts pages into batches, background work lays each batch
 * out with one of two font-map generations, and the caller's thread draws the batches through
 * PDFTarget. Outline entries are added last, the file is closed, and its cross-reference table is
 * repaired.
 */
#include "exhibit-engine/document/ExhibitPDFRenderer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "exhibit-engine/document/BatesLabels.h"
#include "exhibit-engine/document/CrossReferenceRepair.h"
#include "exhibit-engine/document/DocumentBuilder.h"
#include "exhibit-engine/document/PageDrawer.h"
#include "exhibit-engine/document/PangoText.h"
#include "exhibit-engine/document/ParallelFor.h"
#include "platform/Text.h"

namespace courtleaf {

// A Bates range as a JSON object with "first" and "last" keys, the same keys batesRangeFromJSON
// reads back.
nlohmann::json toJSON(const BatesRange& value) {
    nlohmann::json json = nlohmann::json::object();
    json["first"] = value.first;
    json["last"] = value.last;
    return json;
}

// Uses at() and get<std::string>(), so a missing key or a non-string value throws the json
// library's exception.
BatesRange batesRangeFromJSON(const nlohmann::json& json) {
    return BatesRange{json.at("first").get<std::string>(), json.at("last").get<std::string>()};
}

// Adds up consecutive omitted counts and charges the sum to the first message of the next run. For
// example, Omitted 3, Omitted 2, Run [m1, m2] gives {m1: 5}. A count still running after the last
// segment goes under trailingGapKey.
std::map<std::string, int> ExhibitPDFRenderer::omittedBeforeOf(const std::vector<Excerpt::Segment>& segments) {
    std::map<std::string, int> out;
    int running = 0;
    for (const Excerpt::Segment& segment : segments) {
        if (const auto* omitted = std::get_if<Excerpt::Omitted>(&segment)) {
            running += omitted->count;
        } else if (const auto* run = std::get_if<Excerpt::Run>(&segment)) {
            // A run with no messages leaves the count running, so the gap lands on the next run
            // that has a first message.
            if (!run->messages.empty() && running > 0) {
                out[run->messages.front().id] += running;
                running = 0;
            }
        }
    }
    if (running >= 1) out[std::string(trailingGapKey)] = running;
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread alone, in seconds. Comparing it with wall time separates drawing
// work from waiting.
double threadCPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Hands the heap's free pages back to the system. The passes free far more
// than they keep (rows, layouts, page recordings), interleaved with what
// stays (the layout tape, the PDF surface's tables), so without this the
// freed holes would stay resident and the peak would grow with the pages.
void releaseFreedMemory() {
#if defined(__GLIBC__)
    // Under glibc this returns free heap pages to the system; other C libraries leave the heap as
    // it is.
    malloc_trim(0);
#endif
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The chosen paper size with fixed offsets in PDF points, measured down from the page top: margins
// of 54 at each side, the header baseline at 42, its rule at 50, and content from 74.
PageGeometry geometryFor(ExhibitPageSize size) {
    const PageDimensions d = pageDimensions(size);
    PageGeometry g;
    g.size = {d.width, d.height};
    g.marginX = 54;
    g.contentTop = 74;
    g.headerBaseline = 42;
    g.headerRule = 50;
    return g;
}

// "YYYY-MM-DDThh:mm:ssZ" of a date.
std::string isoDate(platform::Date date) {
    const double unix = date.seconds + 978307200.0;
    // floor rounds fractional seconds down, not toward zero, so a negative value still gives the
    // earlier whole second.
    const std::time_t t = static_cast<std::time_t>(std::floor(unix));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    // The formatted text is 20 characters plus the terminator, well inside the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The PDF file under a cairo surface. Writes are buffered; once a render is
// abandoned, nothing more reaches the file, so that a failed render leaves
// its partial bytes and never a finished document.
class PDFTarget {
public:
    // The "e" in the mode is glibc's close-on-exec flag. cairo keeps this as its stream closure,
    // so copying is deleted. Each failure after fopen calls abandon() itself, because a
    // constructor that throws never runs the destructor.
    PDFTarget(const std::filesystem::path& url, const PageGeometry& g) {
        file = std::fopen(url.c_str(), "wbe");
        if (!file) throw ExhibitRenderError::cannotCreatePDFContext(url);
        surface = cairo_pdf_surface_create_for_stream(&PDFTarget::write, this, g.size.width, g.size.height);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            abandon();
            throw ExhibitRenderError::cannotCreatePDFContext(url);
        }
        cr = cairo_create(surface);
        if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
            abandon();
            throw ExhibitRenderError::cannotCreatePDFContext(url);
        }
    }
    // After close() the pointers are null and only the flag is set. On an exception path, the
    // unfinished surface is dropped and any output it still produces is discarded.
    ~PDFTarget() { abandon(); }
    PDFTarget(const PDFTarget&) = delete;
    PDFTarget& operator=(const PDFTarget&) = delete;

    // Each metadata key takes a C string. The creation date is the export date in the ISO form
    // that isoDate builds.
    void setInfo(const DocumentBuilder::PDFInfo& info, platform::Date exportDate) {
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, info.title.c_str());
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, info.creator.c_str());
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_SUBJECT, info.subject.c_str());
        if (info.author) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, info.author->c_str());
        if (info.keywords) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_KEYWORDS, info.keywords->c_str());
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, isoDate(exportDate).c_str());
    }

    // Adds an outline entry pointing at a 1-based page through cairo's "page=N" link attribute.
    // Returns the entry's id, so later entries can nest under it.
    int addOutline(int parent, const std::string& title, int page) {
        const std::string link = "page=" + std::to_string(page);
        return cairo_pdf_surface_add_outline(surface, parent, title.c_str(), link.c_str(),
                                             static_cast<cairo_pdf_outline_flags_t>(0));
    }

    // A write error met while drawing ends the render at once.
    void checkWritten() const {
        // writeError is set only by the write callback. Checking it after each page stops a render
        // whose file already failed.
        if (writeError != 0) throw std::system_error(writeError, std::generic_category(), "PDF file not written");
    }

    // Finishes the document and closes the file. Throws std::system_error.
    void close() {
        // The context goes first, and finishing the surface flushes the last PDF output through
        // write(). That is why writeError is read only after the surface is finished and
        // destroyed.
        cairo_destroy(cr);
        cr = nullptr;
        cairo_surface_finish(surface);
        const cairo_status_t status = cairo_surface_status(surface);
        cairo_surface_destroy(surface);
        surface = nullptr;
        int error = writeError;
        // The first error wins: a write failure, then fflush, then fclose. The file is closed even
        // when an earlier step failed. An errno error is thrown before a cairo status, so the
        // caller sees the system cause.
        if (std::fflush(file) != 0 && error == 0) error = errno;
        if (std::fclose(file) != 0 && error == 0) error = errno;
        file = nullptr;
        if (error != 0) throw std::system_error(error, std::generic_category(), "PDF file not written");
        if (status != CAIRO_STATUS_SUCCESS) {
            throw std::system_error(std::make_error_code(std::errc::io_error),
                                    std::string("PDF not finished: ") + cairo_status_to_string(status));
        }
    }

    cairo_t* context() const { return cr; }

private:
    // cairo's stream callback. Once the render is abandoned it reports success while discarding
    // the bytes. After the first failure, every later call fails without touching the file. A
    // short fwrite records errno, or EIO when errno is zero.
    static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
        auto* self = static_cast<PDFTarget*>(closure);
        if (self->abandoned) return CAIRO_STATUS_SUCCESS;
        if (self->writeError != 0) return CAIRO_STATUS_WRITE_ERROR;
        if (std::fwrite(data, 1, length, self->file) != length) {
            self->writeError = errno != 0 ? errno : EIO;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        return CAIRO_STATUS_SUCCESS;
    }

    // The flag is set before the surface is destroyed, because destroying an unfinished cairo
    // surface finishes it and emits output that write() must drop. A second call finds null
    // pointers and does nothing more.
    void abandon() {
        abandoned = true;
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
        if (file) std::fclose(file);
        cr = nullptr;
        surface = nullptr;
        file = nullptr;
    }

    std::FILE* file = nullptr;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    bool abandoned = false;
    int writeError = 0;
};

// 0-based page indices as PageStream counts them; the outline adds one.
struct BodyPages {
    int firstMessagePage = 0;
    std::optional<int> firstCallsPage;
};

// The cover, the messages and the calls: the same rows in both passes.
BodyPages emitBody(DocumentBuilder& builder, PageStream& stream, const std::function<void(double)>& progress) {
    BodyPages out;
    // Starts a section on a new page with or without the running header, pours its rows in, and
    // flushes them. Returns the index of the section's first page. Both passes run this same
    // sequence, so their page breaks agree.
    auto section = [&](std::vector<Row> rows, bool showsHeader) {
        stream.flush(true);
        stream.showsHeader = showsHeader;
        stream.startPage();
        const int first = stream.pageCount;
        for (Row& r : rows) stream.pending.push_back(std::move(r));
        stream.flush(false);
        stream.flush(true);
        return first;
    };
    // The cover has no running header. Its first page is not kept, since its outline entry always
    // points at page 1.
    if (builder.input.options.includeCoverPage) section(builder.coverSection().rows, false);
    stream.flush(true);
    stream.showsHeader = true;
    stream.startPage();
    out.firstMessagePage = stream.pageCount;
    // Message rows arrive in batches and are flushed as each one comes, so they never pile up for
    // the whole message list.
    builder.streamMessages(progress, [&](std::vector<Row> rows) {
        for (Row& r : rows) stream.pending.push_back(std::move(r));
        stream.flush(false);
    });
    stream.flush(true);
    // The calls section is built only when the selection has calls, as callsSection expects.
    if (!builder.selection.calls.empty()) out.firstCallsPage = section(builder.callsSection().rows, true);
    return out;
}

}  // namespace

// Wraps bare attachment hashes in a RenderAttachments whose other fields keep their defaults.
RenderResult ExhibitPDFRenderer::render(const ExportSelection& selection, const std::vector<SourceInfo>& sources,
                                        const ExhibitOptions& options, const std::vector<Redaction>& redactions,
                                        const std::map<std::string, std::string>& attachmentHashes,
                                        const std::filesystem::path& url, const Progress& progress) const {
    RenderAttachments attachments;
    attachments.hashes = attachmentHashes;
    return render(selection, sources, options, redactions, attachments, url, progress);
}

RenderResult ExhibitPDFRenderer::render(const ExportSelection& selection, const std::vector<SourceInfo>& sources,
                                        const ExhibitOptions& options, const std::vector<Redaction>& redactions,
                                        const RenderAttachments& attachments, const std::filesystem::path& url,
                                        const Progress& progress) const {
    RenderStatistics stats;
    auto started = Clock::now();
    const PageGeometry geometry = geometryFor(pageSize);

    // The selection is not copied into the input. The builder borrows the caller's, so it must
    // stay unchanged until the render returns.
    RenderInput input;
    input.sources = sources;
    input.options = options;
    input.redactions = redactions;
    input.attachments = attachments;
    input.pageSize = pageSize;
    input.exportDate = exportDate;
    input.filterNotes = filterNotes;
    input.sourceNotes = sourceNotes;
    input.omittedBefore = omittedBefore;
    input.scope = scope;
    input.terms = redactionTerms;
    input.version = version;
    input.fingerprints = sourceFingerprints;

    DocumentBuilder builder(std::move(input), selection, geometry);
    builder.cancellation = cancellation;
    // The hook runs after cancellation is set and before either pass, so a replacement such as
    // measureWidth or probeImage applies to both passes alike.
    if (configureBuilder) configureBuilder(builder);
    auto checkCancelled = [this] {
        if (cancellation) cancellation->check();
    };

    // Counting pass: record every line break and the page of every anchor.
    // The first page of each message (by index) and group event (after the
    // messages), -1 where none was placed: one number each, not a tree node.
    const auto& messages = builder.selection.messages;
    // Anchors index the messages first, then the events: anchor messages.size() + k is event k.
    const auto& events = builder.selection.conversation.events;
    std::vector<int> anchors(messages.size() + events.size(), -1);
    PageStream counting(geometry, [](const Page&, int) {});
    // Only the first page an anchor reaches is kept. Out-of-range anchors are ignored.
    counting.onAnchor = [&](int anchor, int pageIndex) {
        if (anchor >= 0 && static_cast<std::size_t>(anchor) < anchors.size() &&
            anchors[static_cast<std::size_t>(anchor)] < 0)
            anchors[static_cast<std::size_t>(anchor)] = pageIndex;
    };
    // In record mode, every lines() call appends its breaks to the tape. The drawing pass replays
    // them in the same order, so both passes must make the same calls in the same sequence; that
    // is why both go through emitBody.
    builder.tape.mode = LayoutTape::Mode::record;
    const BodyPages body = emitBody(builder, counting, [&](double f) {
        if (progress) progress(0.35 * f);
    });
    const int bodyPages = counting.finish();
    builder.tape.mode = LayoutTape::Mode::off;
    // The tape is kept for the drawing pass, so its spare capacity is released before trimming the
    // heap.
    builder.tape.entries.shrink_to_fit();
    builder.tape.packed.shrink_to_fit();
    releaseFreedMemory();
    stats.bodyPages = bodyPages;
    stats.recordedLines = static_cast<std::int64_t>(builder.tape.packed.size());
    stats.countingSeconds = secondsSince(started);

    // The verification section's pages, settled by trial. When the trials
    // never agree, the largest count stands and the section is padded with
    // blank pages up to it, so that every printed total is true.
    started = Clock::now();
    // adjustVerificationRows may change the rows for a given total. Trials and the drawing pass
    // both go through here, so they see the same rows.
    auto verificationRows = [&](int pageTotal) {
        std::vector<Row> rows = builder.verificationSection(pageTotal).rows;
        if (adjustVerificationRows) adjustVerificationRows(rows, pageTotal);
        return rows;
    };
    // Lays the rows out on a stream of their own that only collects pages. A failure is swallowed
    // and counts as at least one page.
    auto verificationCount = [&](int pageTotal) {
        auto pages = std::make_shared<std::vector<Page>>();
        try {
            PageStream trial(geometry, PageStream::collector(pages));
            trial.flush(true);
            trial.showsHeader = true;
            trial.startPage();
            trial.pending = verificationRows(pageTotal);
            trial.flush(false);
            trial.flush(true);
            trial.finish();
        } catch (...) {
            // A trial's own failure is met again in the drawing pass.
        }
        return std::max<int>(1, static_cast<int>(pages->size()));
    };
    // Iterates until the count agrees with its own guess. Example: with 40 body pages, guess 1
    // gives rows for total 41 that need 2 pages; guess 2 gives total 42, still 2 pages, so 2 is
    // settled.
    int guess = 1, largest = 0;
    bool settled = false;
    for (int trial = 0; trial < verificationTrialLimit; ++trial) {
        const int count = verificationCount(bodyPages + guess);
        stats.verificationTrials.push_back(count);
        largest = std::max(largest, count);
        if (count == guess) {
            settled = true;
            break;
        }
        guess = count;
    }
    int verificationPages = guess;
    // When the trials alternate, the largest count is tried again, up to 8 times, until the rows
    // fit within it. Blank pages later pad the section up to that count.
    if (!settled) {
        verificationPages = largest;
        for (int i = 0; i < 8; ++i) {
            const int count = verificationCount(bodyPages + verificationPages);
            stats.verificationTrials.push_back(count);
            if (count <= verificationPages) break;
            verificationPages = count;
        }
    }
    // Every footer prints this total. The drawing pass pads the verification section up to it.
    const int pageTotal = bodyPages + verificationPages;
    stats.verificationSeconds = secondsSince(started);
    if (progress) progress(0.35);

    // Pages and Bates labels of the messages and group events.
    started = Clock::now();
    RenderResult result;
    // batesLabel returns an optional: a page without a label gets a page number but no Bates
    // entry.
    const auto prefix = trimmedBatesPrefix(options.batesPrefix);
    auto labelOf = [&](int pageIndex) { return batesLabel(pageIndex, prefix, options.batesStart); };
    for (std::size_t anchor = 0; anchor < anchors.size(); ++anchor) {
        const int pageIndex = anchors[anchor];
        if (pageIndex < 0) continue;
        const std::string* id =
            anchor < messages.size() ? &messages[anchor].id : &events[anchor - messages.size()].id;
        // Page numbers are 1-based. emplace keeps the first entry should an id repeat.
        result.messagePages.emplace(*id, pageIndex + 1);
        if (auto label = labelOf(pageIndex)) result.messageBates.emplace(*id, *label);
    }

    // Drawing pass: the recorded line breaks replayed.
    builder.tape.mode = LayoutTape::Mode::replay;
    builder.tape.cursor = 0;
    builder.tape.replayed = 0;
    // The file is opened only now, so a failure in the counting pass leaves no file behind.
    PDFTarget target(url, geometry);
    target.setInfo(builder.pdfInfo(), exportDate);
    // A watermark that is blank or only whitespace is treated as none.
    std::optional<std::string> watermark;
    if (options.watermark) {
        std::string trimmed = platform::text::trimWhitespaceAndNewlines(*options.watermark);
        if (!trimmed.empty()) watermark = std::move(trimmed);
    }
    PageDrawer drawer(target.context(), geometry, builder.fonts, builder.headerTitle(), options.exhibitLabel,
                      options.caseName, watermark);

    // Three stages overlap: this thread draws a batch of pages into the PDF
    // (progress and cancellation stay on the caller's thread) while the
    // workers lay out a later batch and a thread of the render's own builds
    // the pages after it. A batch is laid out with the workers' font maps of
    // its own generation (two take turns), and a generation is taken again
    // only when the batch that had it is drawn and freed.
    struct Handoff {
        std::mutex lock;
        std::condition_variable changed;
        // Each ready entry pairs the laid-out pages with their 0-based page indices.
        std::deque<std::pair<std::vector<PreparedPage>, std::vector<int>>> ready;  // laid out, in page order
        // Batches already drawn, handed back so the building thread frees them before reusing
        // their generation.
        std::vector<std::vector<PreparedPage>> drawn;                               // drawn, to free
        std::int64_t drawnBatches = 0;
        // Atomic because the building thread's page callback reads it without holding the lock.
        std::atomic<bool> stop{false};  // the drawing thread gave up
        bool done = false;
        std::exception_ptr failure;
    } handoff;
    struct StopBuilding {};
    // Frees the pages by assigning empty values across the workers, then drops the emptied
    // batches.
    auto freeBatches = [](std::vector<std::vector<PreparedPage>>& batches) {
        // Thousands of layouts to free: on the workers too.
        std::vector<PreparedPage*> pages;
        for (auto& b : batches)
            for (auto& p : b) pages.push_back(&p);
        parallelFor(pages.size(), [&](std::size_t i) { *pages[i] = PreparedPage{}; });
        batches.clear();
    };

    // Written by the building thread and read only after it is joined.
    int pageCount = 0;
    // Batches take turns with the font maps of generations 0 and 1 (the
    // counting pass is over); this thread's own texts use its generation 0,
    // which no worker's layout is made with, and the building thread's texts
    // use generation 2.
    constexpr int batchGenerations = 2;
    // Generation 2, used by the building thread, must exist among pango's context generations.
    static_assert(batchGenerations < pango_text::contextGenerations);
    std::thread building([&] {
        const pango_text::ContextGeneration buildingGeneration(batchGenerations);
        try {
            std::vector<std::pair<Page, int>> batch;
            std::int64_t launched = 0;
            std::unique_ptr<BackgroundWork> preparing;  // one batch laid out at a time
            auto finishPreparing = [&] {
                if (!preparing) return;
                auto work = std::move(preparing);
                work->wait();
            };
            auto launch = [&] {
                if (batch.empty()) return;
                // Waiting for the previous layout first keeps one batch in work at a time, so
                // batches reach ready in page order.
                finishPreparing();
                // Batch n uses generation n % 2 and waits until drawnBatches >= n − 1. For
                // example, batch 3 waits for batches 0 and 1, so batch 1, the last holder of
                // generation 1, is drawn first. Batches 0 and 1 never wait.
                const std::int64_t n = launched++;
                std::vector<std::vector<PreparedPage>> drawn;
                {
                    // The batch that had this generation before must be drawn, then freed here.
                    std::unique_lock guard(handoff.lock);
                    handoff.changed.wait(guard, [&] {
                        return handoff.stop || handoff.drawnBatches >= n - (batchGenerations - 1);
                    });
                    if (handoff.stop) throw StopBuilding{};
                    drawn.swap(handoff.drawn);
                }
                // Batches freed here are the ones drawn so far, including the one that last held
                // this generation.
                freeBatches(drawn);
                std::vector<Page> pages;
                std::vector<int> indices;
                pages.reserve(batch.size());
                for (auto& [page, index] : batch) {
                    pages.push_back(std::move(page));
                    indices.push_back(index);
                }
                batch.clear();
                const int generation = static_cast<int>(n % batchGenerations);
                // The pages and indices move into the work. The footers are prepared under the
                // same generation as the layout, then the batch is queued and the drawing thread
                // woken.
                preparing = std::make_unique<BackgroundWork>([&drawer, &labelOf, &handoff, pageTotal, generation,
                                                              pages = std::move(pages), indices = std::move(indices)] {
                    std::vector<PreparedPage> out = drawer.prepare(pages, generation);
                    {
                        const pango_text::ContextGeneration scope(generation);
                        for (std::size_t k = 0; k < out.size(); ++k)
                            drawer.prepareFooter(out[k], indices[k] + 1, pageTotal, labelOf(indices[k]));
                    }
                    std::lock_guard guard(handoff.lock);
                    handoff.ready.emplace_back(std::move(out), indices);
                    handoff.changed.notify_all();
                });
            };
            // Called for each finished page. It ends building when the drawing thread gave up,
            // checks cancellation, prefetches the page's resources, and launches a batch once
            // batchSize pages have gathered.
            PageStream drawing(geometry, [&](const Page& page, int index) {
                if (handoff.stop) throw StopBuilding{};
                checkCancelled();
                batch.emplace_back(page, index);
                drawer.prefetch(batch.back().first);
                if (static_cast<int>(batch.size()) >= batchSize) launch();
            });
            // The same calls as the counting pass, now answered from the tape.
            emitBody(builder, drawing, [](double) {});
            stats.replayedLines = builder.tape.replayed;

            // The verification rows were never recorded, so the tape is switched off before they
            // are laid out.
            builder.tape.mode = LayoutTape::Mode::off;
            drawing.flush(true);
            drawing.showsHeader = true;
            drawing.startPage();
            const int verificationStart = drawing.pageCount;
            for (Row& r : verificationRows(pageTotal)) drawing.pending.push_back(std::move(r));
            drawing.flush(false);
            drawing.flush(true);
            // pageCount is the 0-based index of the current page. Padding then adds blank pages
            // until the last index is pageTotal − 1. Example: total 42 with verification ending at
            // index 40 adds one page.
            stats.verificationPages = drawing.pageCount + 1 - verificationStart;
            while (drawing.pageCount + 1 < pageTotal) {
                drawing.startPage();
                ++stats.verificationPadding;
            }
            // finish closes the last page. The final, possibly short batch is then launched and
            // awaited before done is set.
            pageCount = drawing.finish();
            launch();
            finishPreparing();
            std::lock_guard guard(handoff.lock);
            handoff.done = true;
            handoff.changed.notify_all();
        } catch (...) {
            std::lock_guard guard(handoff.lock);
            handoff.failure = std::current_exception();
            handoff.done = true;
            handoff.changed.notify_all();
        }
    });
    try {
        for (;;) {
            std::pair<std::vector<PreparedPage>, std::vector<int>> next;
            {
                const auto waitStarted = Clock::now();
                std::unique_lock guard(handoff.lock);
                // The loop stops at a building failure even with batches ready, and ends when
                // building is done and nothing is left.
                handoff.changed.wait(guard, [&] { return !handoff.ready.empty() || handoff.done; });
                stats.drawingWaitSeconds += secondsSince(waitStarted);
                if (handoff.failure || handoff.ready.empty()) break;
                next = std::move(handoff.ready.front());
                handoff.ready.pop_front();
            }
            const auto drawStarted = Clock::now();
            const double cpuStarted = threadCPUSeconds();
            checkCancelled();
            auto& [prepared, indices] = next;
            for (std::size_t i = 0; i < prepared.size(); ++i) {
                checkCancelled();
                const int index = indices[i];
                // The page number is 1-based. checkWritten after each page ends the render at the
                // first write error.
                drawer.drawPage(prepared[i], index + 1, pageTotal, labelOf(index));
                target.checkWritten();
                // Drawing fills progress from 0.35 up to 1.0 by page index.
                if (progress) progress(0.35 + 0.65 * (index + 1) / static_cast<double>(pageTotal));
            }
            stats.pageEmissionSeconds += secondsSince(drawStarted);
            stats.pageEmissionCPUSeconds += threadCPUSeconds() - cpuStarted;
            std::lock_guard guard(handoff.lock);
            // The drawn batch goes back for freeing, and the higher drawnBatches count can release
            // a launch waiting on its generation.
            handoff.drawn.push_back(std::move(prepared));
            ++handoff.drawnBatches;
            handoff.changed.notify_all();
            if (handoff.drawnBatches % 4 == 0) releaseFreedMemory();
        }
    } catch (...) {
        // stop makes the building thread's waits and page callback throw StopBuilding. The notify
        // happens under the lock, so a waiter cannot miss it. The thread is joined before
        // rethrowing because it refers to this frame's locals; PDFTarget's destructor then
        // abandons the file.
        handoff.stop = true;
        {
            std::lock_guard guard(handoff.lock);
            handoff.changed.notify_all();
        }
        building.join();
        throw;
    }
    building.join();
    // A building failure is rethrown only after the thread has ended.
    if (handoff.failure) std::rethrow_exception(handoff.failure);
    freeBatches(handoff.drawn);
    stats.drawingSeconds = secondsSince(started);

    // Outline, then the finished file and its cross-reference table.
    started = Clock::now();
    // Outline entries: the cover, then messages with one child per month start whose message was
    // placed, then calls, then verification at its first page, bodyPages + 1.
    if (options.includeCoverPage) target.addOutline(CAIRO_PDF_OUTLINE_ROOT, "Cover", 1);
    const int messagesEntry = target.addOutline(
        CAIRO_PDF_OUTLINE_ROOT, builder.input.scope.excerpt ? "Messages (excerpt)" : "Messages", body.firstMessagePage + 1);
    for (const auto& [index, title] : builder.monthStarts) {
        if (index < anchors.size() && anchors[index] >= 0) target.addOutline(messagesEntry, title, anchors[index] + 1);
    }
    if (body.firstCallsPage) target.addOutline(CAIRO_PDF_OUTLINE_ROOT, "Calls", *body.firstCallsPage + 1);
    target.addOutline(CAIRO_PDF_OUTLINE_ROOT, "Verification", bodyPages + 1);
    // The outline must be added before close() finishes the surface, and the cross-reference
    // repair works on the closed file.
    target.close();
    repairCrossReference(url);
    stats.finishingSeconds = secondsSince(started);
    if (progress) progress(1.0);

    result.pageCount = pageCount;
    // The range is recorded only when the first page has a label, and runs from it to the label of
    // the last page.
    if (auto first = labelOf(0)) result.batesRange = BatesRange{*first, *labelOf(pageCount - 1)};
    result.missingAttachmentIDs = builder.missingAttachmentIDs();
    // The builder's missing attachments and the images the drawer could not embed are reported
    // together.
    result.missingAttachmentIDs.insert(drawer.failedImages.begin(), drawer.failedImages.end());
    result.embeddedImageCount = drawer.embeddedImages;
    if (statistics) *statistics = std::move(stats);
    return result;
}

}  // namespace courtleaf
