// The whole exhibit render against a bare pango-cairo program in the same run.
// For 10,000, 50,000 and 100,000 synthetic messages (mixed lengths, 5 %
// photos, right-to-left text, emoji, group events), each size in a child
// process of its own:
//  - ExhibitPDFRenderer.render to A4: pages per minute and the cores
//    (printed, not a target: machines differ), the time of each pass, and
//    whether the drawing pass replayed exactly the recorded lines;
//  - a bare pango-cairo loop that draws the same texts straight down A4 pages
//    (target: the renderer within 2x of it);
//  - peak RSS above the input (target under 512 MiB at 100,000 messages, and
//    not growing with the page count: pages are drawn and dropped by twelves).
//   SNAPWARDEN_BENCH_MESSAGES: one size instead of the three.
//   SNAPWARDEN_BENCH_PHOTO_PERCENT (default 5): the share of messages with a photo
//   (0 compares text alone with the bare program, which draws no pictures).
//   SNAPWARDEN_BENCH_PHOTO_FILES (default 200): how many different photo files
//   the messages take in turn (as in a real chat, a picture is rarely shown
//   twice close together; 1 shows every photo from one file).
#include <cairo-pdf.h>
#include <pango/pangocairo.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "exhibit-engine/document/DocumentBuilder.h"
#include "exhibit-engine/document/ExhibitPDFRenderer.h"
#include "exhibit-engine/document/PangoText.h"

using namespace benchsupport;
using namespace courtleaf;

namespace {

const char* samples[] = {
    "Are we still meeting at the station at eight? I will bring the documents.",
    "مرحبا، هل ما زلنا نلتقي في المحطة الساعة الثامنة؟ سأحضر الوثائق معي.",
    "שלום, האם אנחנו עדיין נפגשים בתחנה בשמונה? אביא את המסמכים.",
    "Party tonight 🎉🎉 with the whole family 👩‍👩‍👧‍👦 and friends, see you there!",
    "ok",
    "Mixed: meeting at 10:30 with שלום and مرحبا, okay? 👍🏽",
};

long currentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void writePhoto(const std::filesystem::path& path, int variant) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 800, 600);
    cairo_t* cr = cairo_create(s);
    for (int i = 0; i < 8; ++i) {
        cairo_set_source_rgb(cr, i / 8.0, (variant % 97) / 97.0, 1 - i / 8.0);
        cairo_rectangle(cr, i * 100, 0, 100, 600);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
}

ExportSelection synthetic(std::int64_t count, const std::vector<std::filesystem::path>& photos, std::int64_t photoPercent) {
    ExportSelection selection;
    selection.conversation.title = "Bench group";
    selection.conversation.isGroup = true;
    const platform::Date start{7.0e8};
    std::size_t shownPhotos = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        Message m;
        m.id = "m" + std::to_string(i);
        m.date = start + 37.0 * static_cast<double>(i);
        m.isFromMe = i % 3 == 0;
        m.sender = m.isFromMe ? Participant{"me@example.com", std::nullopt, true}
                              : Participant{"+4930" + std::to_string(1000 + i % 5), "Person " + std::to_string(i % 5), false};
        m.service = Service::iMessage;
        std::string text = samples[i % 6];
        for (std::int64_t k = 0; k < (i % 11 == 0 ? 12 : i % 4); ++k) text += std::string(" ") + samples[(i + k) % 6];
        m.text = text + " #" + std::to_string(i);
        if (photoPercent > 0 && i % 100 < photoPercent) {
            const auto& photo = photos[shownPhotos++ % photos.size()];
            m.attachments = {Attachment("a" + std::to_string(i), "photo.png", "image/png", 4000, photo)};
        }
        selection.messages.push_back(std::move(m));
        if (i % 500 == 250) {
            ConversationEvent e;
            e.id = "e" + std::to_string(i);
            e.date = start + 37.0 * static_cast<double>(i) + 1;
            e.kind = ConversationEvent::Kind::renamed;
            e.actor = Participant{"+49301000", "Person 0", false};
            e.newTitle = "Bench group " + std::to_string(i);
            selection.conversation.events.push_back(std::move(e));
        }
    }
    return selection;
}

// The same texts drawn straight down A4 pages with pango and cairo alone.
int drawBare(const ExportSelection& selection, const std::filesystem::path& pdf) {
    const PageGeometry g = PageGeometry::a4();
    cairo_surface_t* surface = cairo_pdf_surface_create(pdf.c_str(), g.size.width, g.size.height);
    cairo_t* cr = cairo_create(surface);
    PangoFontDescription* d = pango_font_description_from_string("Sans 10.5");
    double y = g.contentTop;
    int pages = 1;
    for (const Message& m : selection.messages) {
        PangoLayout* layout = pango_layout_new(pango_text::context());
        pango_layout_set_font_description(layout, d);
        pango_layout_set_text(layout, m.text.data(), static_cast<int>(m.text.size()));
        pango_layout_set_width(layout, static_cast<int>(g.contentWidth() * 0.75 * PANGO_SCALE));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
            if (y + 13 > g.contentBottom()) {
                cairo_show_page(cr);
                ++pages;
                y = g.contentTop;
            }
            cairo_move_to(cr, g.marginX, y + 10);
            pango_cairo_show_layout_line(cr, static_cast<PangoLayoutLine*>(l->data));
            y += 13;
        }
        y += 14;
        g_object_unref(layout);
    }
    pango_font_description_free(d);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return pages;
}

void runSize(std::int64_t count) {
    const ScratchFolder scratch(benchBase(), "exhibit-render-bench-");
    const char* percent = getenv("SNAPWARDEN_BENCH_PHOTO_PERCENT");
    const std::int64_t photoPercent = percent && std::string(percent) == "0" ? 0 : envNumber("SNAPWARDEN_BENCH_PHOTO_PERCENT", 5);
    const std::int64_t photoFiles = std::max<std::int64_t>(1, envNumber("SNAPWARDEN_BENCH_PHOTO_FILES", 200));
    std::vector<std::filesystem::path> photos;
    for (std::int64_t k = 0; k < photoFiles; ++k) {
        photos.push_back(scratch / ("photo-" + std::to_string(k) + ".png"));
        writePhoto(photos.back(), static_cast<int>(k));
    }
    const ExportSelection selection = synthetic(count, photos, photoPercent);
    const long inputKiB = currentKiB();

    ExhibitPDFRenderer renderer;
    renderer.exportDate = platform::Date{8.0e8};
    renderer.statistics = std::make_shared<RenderStatistics>();
    ExhibitOptions options;
    options.timeZone = ZoneRef::named("Europe/Berlin");
    options.includeCoverPage = true;
    options.batesPrefix = "EX-";
    double cpu = cpuSeconds();
    auto start = Clock::now();
    const RenderResult result = renderer.render(selection, {}, options, {}, RenderAttachments{}, scratch / "ours.pdf");
    const double ours = secondsSince(start);
    const double oursCPU = cpuSeconds() - cpu;
    const long peak = peakKiB();
    const auto& s = *renderer.statistics;

    cpu = cpuSeconds();
    start = Clock::now();
    const int barePages = drawBare(selection, scratch / "bare.pdf");
    const double bare = secondsSince(start);
    const double bareCPU = cpuSeconds() - cpu;

    std::printf("%lld messages: %d pages in %.2f s, %.0f pages/min on %u cores; images %d from %lld files\n",
                (long long)count, result.pageCount, ours, result.pageCount / ours * 60, std::thread::hardware_concurrency(),
                result.embeddedImageCount, (long long)photoFiles);
    std::printf("  passes: counting %.2f s, verification %.2f s, drawing %.2f s, outline+close+repair %.2f s\n",
                s.countingSeconds, s.verificationSeconds, s.drawingSeconds, s.finishingSeconds);
    std::printf("  drawing thread: %.2f s drawing pages into the PDF (%.2f s of processor time), %.2f s waiting for laid-out pages\n",
                s.pageEmissionSeconds, s.pageEmissionCPUSeconds, s.drawingWaitSeconds);
    std::printf("  replayed %lld of %lld recorded lines (%s)\n", (long long)s.replayedLines, (long long)s.recordedLines,
                s.replayedLines == s.recordedLines ? "equal" : "DIFFERENT");
    std::printf("  bare pango-cairo: %d pages in %.2f s; ratio %.2f (target at most 2)\n", barePages, bare, ours / bare);
    std::printf("  processor time: ours %.2f s on all threads, bare %.2f s\n", oursCPU, bareCPU);
    std::printf("  peak RSS above the input: %ld KiB (input %ld KiB; target under 512 MiB at 100,000)\n",
                peak - inputKiB, inputKiB);
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::vector<std::int64_t> sizes{10'000, 50'000, 100'000};
    if (const std::int64_t one = envNumber("SNAPWARDEN_BENCH_MESSAGES", 0); one > 0) sizes = {one};
    for (std::int64_t count : sizes) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            runSize(count);
            std::_Exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%lld messages: the run failed\n", (long long)count);
    }
    return 0;
}
