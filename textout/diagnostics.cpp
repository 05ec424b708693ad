#include "diagnostics.h"

#include <cstdio>

#include "cdf_format.h"
#include "text_out.h"

namespace textout {

namespace {

const TextOut &Errors() {
    // Bound at the first call and kept, so later messages reuse that one terminal test.
    static const TextOut errors = Bind(stderr);
    return errors;
}

std::vector<std::string> *g_kept = nullptr;

void WriteSubject(const std::string &subject) {
    std::fputs("cdf: ", stderr);
    WritePath(Errors(), subject.c_str());
    std::fputs(": ", stderr);
}

} // namespace

void Complain(const std::string &subject, const std::string &what) {
    if (g_kept != nullptr) {
        g_kept->push_back(CdfNameAsText(subject.c_str()) + ": " +
                          CdfNameAsText(what.c_str()));
    }
    WriteSubject(subject);
    std::fputs(what.c_str(), stderr);
    std::fputc('\n', stderr);
}

void ComplainAboutName(const std::string &subject, const char *name,
                       const std::string &what) {
    if (g_kept != nullptr) {
        g_kept->push_back(CdfNameAsText(subject.c_str()) + ": " + CdfNameAsText(name) +
                          ": " + CdfNameAsText(what.c_str()));
    }
    if (!Errors().terminal) {
        // The bytes as they are, in one write of the unbuffered stream
        // rather than one for each piece: extraction of a damaged archive
        // may have hundreds of thousands of these to tell.
        std::string line = "cdf: " + subject + ": " + name + ": " + what + "\n";
        std::fputs(line.c_str(), stderr);
        return;
    }
    WriteSubject(subject);
    WriteName(Errors(), name);
    std::fputs(": ", stderr);
    std::fputs(what.c_str(), stderr);
    std::fputc('\n', stderr);
}

std::string ShownOnErrors(const std::string &path) { return Shown(Errors(), path); }

void KeepMessages(std::vector<std::string> *kept) { g_kept = kept; }

} // namespace textout
