// listAllFiles: a lazy listing of a bucket under a key prefix, one reply page at a
// time. The iterator runs its steps only when asked for the next item, and asks
// for the next page only when the current one is used up.
#include "common.hpp"

namespace qmk::s3 {

namespace {

using interop::Args;

// The state of a listing, in attributes of the iterator; all of it is dropped when
// the listing ends, normally or by an error.
constexpr const char *kClient = "_client";
constexpr const char *kBucket = "_bucket";
constexpr const char *kPrefix = "_prefix";
constexpr const char *kContains = "_contains";
constexpr const char *kRequest = "_kwargs";   // None until the first request
constexpr const char *kReply = "_response";   // the current page
constexpr const char *kEntries = "_contents"; // iterator over the current page's entries
constexpr const char *kFinished = "_finished";

constexpr const char *kHeld[] = {kClient, kBucket, kPrefix, kContains, kRequest, kReply, kEntries};

void finish(const py::handle &self) {
    for (const char *name : kHeld)
        py::setattr(self, name, py::none());
    py::setattr(self, kFinished, py::bool_(true));
}

// Asks for one page and makes it current. Unpacking the request arguments hands
// the client a copy of them, so later changes to the request never reach it.
void request_page(const py::handle &self, const py::dict &request) {
    py::object reply = self.attr(kClient).attr("list_objects_v2")(**request);
    py::setattr(self, kReply, reply);
    py::setattr(self, kEntries,
                reply.contains("Contents") ? py::iter(reply["Contents"]) : py::object(py::none()));
}

// The next matching item, or nothing once the last page is used up.
std::optional<py::tuple> next_item(const py::handle &self) {
    if (self.attr(kRequest).is_none()) {
        py::object log = global.logger();
        if (py::object(self.attr(kClient)).equal(py::none())) {
            log.attr("warning")("  **Alert** failed to listAllFiles - no access to S3.");
            return std::nullopt;
        }
        py::dict request;
        request["Bucket"] = self.attr(kBucket);
        request["Prefix"] = self.attr(kPrefix);
        py::setattr(self, kRequest, request);
        request_page(self, request);
    }
    py::object contains = self.attr(kContains);
    for (;;) {
        py::object entries = self.attr(kEntries);
        if (!entries.is_none()) {
            while (PyObject *next = PyIter_Next(entries.ptr())) {
                py::object entry = py::reinterpret_steal<py::object>(next);
                py::object key = entry["Key"];
                if (key.contains(contains))
                    return py::make_tuple(key, entry["LastModified"]);
            }
            if (PyErr_Occurred())
                throw py::error_already_set();
        }
        py::object reply = self.attr(kReply);
        if (!reply.contains("NextContinuationToken"))
            return std::nullopt;
        auto request = py::reinterpret_borrow<py::dict>(self.attr(kRequest));
        request["ContinuationToken"] = reply["NextContinuationToken"];
        request_page(self, request);
    }
}

py::object listing_next(const Args &a) {
    py::object self = a["self"];
    if (py::bool_(self.attr(kFinished)))
        throw py::stop_iteration();
    std::optional<py::tuple> item;
    try {
        item = next_item(self);
    } catch (py::error_already_set &) {
        // An error ends the listing as it ends a generator: it reaches the caller
        // once, and the listing yields nothing more.
        finish(self);
        throw;
    }
    if (!item) {
        finish(self);
        throw py::stop_iteration();
    }
    return *item;
}

py::object make_listing_class(py::module_ &module) {
    constexpr const char *kName = "ListingIterator";
    py::object cls = interop::ClassBuilder(module, kName)
                         .method("__iter__", {"self"}, [](const Args &a) { return a["self"]; })
                         .method("__next__", {"self"}, listing_next)
                         .build();
    // The class is reached through listAllFiles only; it is no name of the module.
    py::delattr(module, kName);
    return cls;
}

} // namespace

py::object make_list_all_files(py::module_ &module) {
    py::object listing_class = make_listing_class(module);
    return interop::make_function(
        kModule, "listAllFiles",
        {"s3_client", "bucket", {"prefix", ""}, {"suffix", ""}, {"contains", ""}},
        [listing_class](const Args &a) {
            py::object listing = listing_class();
            for (const char *name : kHeld)
                py::setattr(listing, name, py::none());
            py::setattr(listing, kFinished, py::bool_(false));
            py::setattr(listing, kClient, a["s3_client"]);
            py::setattr(listing, kBucket, a["bucket"]);
            py::setattr(listing, kPrefix, a["prefix"]);
            py::setattr(listing, kContains, a["contains"]);
            return listing;
        },
        {},
        "An iterator over the keys of bucket that start with prefix and hold contains, one "
        "listing page asked for at a time (nothing is asked before the first next()). "
        "suffix is accepted and not used.");
}

} // namespace qmk::s3
