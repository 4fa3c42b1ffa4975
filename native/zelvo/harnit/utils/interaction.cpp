// zelvo.harnit.utils.interaction: a running section or step waits for a
// person's decision.  `BaseInteraction` gathers the settings of one
// interaction (arguments, configuration, defaults), names the waiting item,
// sends the notification e-mail and runs the wait through five hooks;
// `WebInteraction` serves a one-page form from a small HTTP server polled in
// the waiting thread (`WebInteractionTCPServer`, `WebInteractionHTTPHandler`)
// and ends the section or step with the result the person chose, or with the
// timeout result when nobody answers in time.
//
// The page answers only on the secret path of its link: every interaction
// makes a new token, the link is http://<address>:<port>/<token> and any
// other path gets 404.  Template texts from the configuration are compiled in
// a sandboxed environment; e-mail texts are plain text (not HTML-escaped).
#include <hn/core.hpp>
#include <hn/text.hpp>

#include <cmath>
#include <initializer_list>
#include <vector>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *BaseInteraction = nullptr;
    PyObject *WebInteraction = nullptr;
    PyObject *Server = nullptr;
    PyObject *Handler = nullptr;
    PyObject *Reader = nullptr;
    PyObject *empty = nullptr;  // ""
    PyObject *sleep = nullptr;  // time.sleep
    // read at call time: module attributes a test or a user may patch
    hn::Global cfg{this, "cfg"};
    hn::Global CFG_EMAIL_DISABLE{this, "CFG_EMAIL_DISABLE"};
    hn::Global CFG_EMAIL_FROM{this, "CFG_EMAIL_FROM"};
    hn::Global CFG_EMAIL_SUBJECT{this, "CFG_EMAIL_SUBJECT"};
    hn::Global CFG_EMAIL_TO{this, "CFG_EMAIL_TO"};
    hn::Global CFG_SERVER_HOST{this, "CFG_SERVER_HOST"};
    hn::Global CFG_SERVER_PORT{this, "CFG_SERVER_PORT"};
    hn::Global CFG_TIMEOUT_RESULT{this, "CFG_TIMEOUT_RESULT"};
    hn::Global CFG_TIMEOUT_TIME{this, "CFG_TIMEOUT_TIME"};
    hn::Global codecs{this, "codecs"};
    hn::Global compare_digest{this, "compare_digest"};
    hn::Global DEFAULT_EMAIL_SUBJECT{this, "DEFAULT_EMAIL_SUBJECT"};
    hn::Global DEFAULT_HOST{this, "DEFAULT_HOST"};
    hn::Global DEFAULT_PORT{this, "DEFAULT_PORT"};
    hn::Global DEFAULT_TIMEOUT{this, "DEFAULT_TIMEOUT"};
    hn::Global DEFAULT_TIMEOUT_RESULT{this, "DEFAULT_TIMEOUT_RESULT"};
    hn::Global DEFAULT_WEB_EMAIL_BODY{this, "DEFAULT_WEB_EMAIL_BODY"};
    hn::Global DEFAULT_WEB_TEMPLATE{this, "DEFAULT_WEB_TEMPLATE"};
    hn::Global EmailMsg{this, "EmailMsg"};
    hn::Global getpass{this, "getpass"};
    hn::Global HTTPStatus{this, "HTTPStatus"};
    hn::Global io{this, "io"};
    hn::Global logger{this, "logger"};
    hn::Global os{this, "os"};
    hn::Global parse_qs{this, "parse_qs"};
    hn::Global secrets{this, "secrets"};
    hn::Global socket{this, "socket"};
    hn::Global STATUS_RESULTS{this, "STATUS_RESULTS"};
    hn::Global Step{this, "Step"};
    hn::Global TestItem{this, "TestItem"};
    hn::Global TestScript{this, "TestScript"};
    hn::Global time{this, "time"};
    hn::Global WEB_LINK{this, "WEB_LINK"};
} S;

// Sent as the single argument of the section's result method when the deadline passes; kInvalid
// goes the same way when the posted choice is not a known result.
const char *kTimedOut = "Timed out waiting for human interaction.";
const char *kInvalid = "Missing/Invalid results from server";
const char *kThanks = "<html><body><p>Thank you, you may now close the browser.</p></body></html>";
const char *kNotFound = "<html><body><p>ERROR: 404: NOT_FOUND - No such page.</p></body></html>";
const char *kContentType = "text/html; charset=utf-8";
// The largest form body read; a longer (or negative) Content-Length gets 400.
const long long kMaxBody = 64 * 1024;

// How long the base check hook rests in one turn of a wait (seconds).
const double kBaseRest = 0.1;
// What a request still being read at the deadline gets for bytes already on
// their way (seconds).
const double kLateRead = 0.05;

py::object logger() { return S.logger(); }

bool is_text(py::handle obj) { return PyUnicode_Check(obj.ptr()); }

// cfg.get(key, default), the configuration read at the moment of use.
py::object configured(py::handle key, py::handle fallback) {
    return hn::call_method(S.cfg(), HN_NAME("get"), {key, fallback});
}

// Every instance attribute with its current value: the template variables.
py::dict instance_vars(py::handle self) {
    // A copy is handed out so that a caller can change a variable for one rendering without
    // changing the instance; web_setup does this with ip_address. A `__dict__` that is not a real
    // dict is merged into a new one, because PyObject_Call needs a dict for keyword arguments.
    py::object d = self.attr(HN_NAME("__dict__"));
    PyObject *copy = PyDict_Check(d.ptr()) ? PyDict_Copy(d.ptr()) : nullptr;
    if (!copy) {
        // A null copy has two causes: PyDict_Copy failed and left an error set, or the object was
        // not a dict and no error exists. Only the first may be thrown here.
        if (PyErr_Occurred()) hn::throw_error();
        copy = PyDict_New();
        if (!copy || PyDict_Update(copy, d.ptr()) < 0) {
            Py_XDECREF(copy);
            hn::throw_error();
        }
    }
    return py::reinterpret_steal<py::dict>(copy);
}

// template.render(**variables), as text.
py::object render(py::handle tmpl, py::handle variables) {
    py::object method = tmpl.attr(HN_NAME("render"));
    PyObject *r = PyObject_Call(method.ptr(), py::tuple().ptr(), variables.ptr());
    if (!r) hn::throw_error();
    return py::reinterpret_steal<py::object>(r);
}

// A template text compiled by `env`; any other value is kept as it is.
py::object compiled(py::handle value, py::handle env_name) {
    if (!is_text(value)) return py::reinterpret_borrow<py::object>(value);
    return hn::call_method(S.global(env_name), HN_NAME("from_string"), {value});
}

// ----------------------------------------------------------- BaseInteraction
// The chain of enclosing items, outermost first, joined by " - ": harness
// items and steps add their text (a script its file name); other objects
// (the section's Steps, a proxy of something else) add nothing.
py::object section_name_of(py::handle section) {
    py::object item_cls = S.TestItem();
    py::object step_cls = S.Step();
    py::object script_cls = S.TestScript();

    py::list names;
    py::list seen;  // keeps the visited objects alive, so their ids stay theirs
    py::object ids = py::set();
    py::object current = py::reinterpret_borrow<py::object>(section);
    while (hn::truthy(current)) {
        py::object id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(current.ptr()));
        if (!id) hn::throw_error();
        if (hn::contains(ids, id)) break;  // a parent chain that comes back ends here
        if (PySet_Add(ids.ptr(), id.ptr()) < 0) hn::throw_error();
        seen.append(current);

        py::object cls = hn::getattr_opt(current, HN_NAME("__class__"));
        if (cls && PyType_Check(cls.ptr()) &&
            (hn::issubclass(cls, item_cls) || hn::issubclass(cls, step_cls))) {
            if (hn::issubclass(cls, script_cls)) {
                py::object source = current.attr(HN_NAME("source"));
                if (source.is_none())
                    names.append(hn::str_of(current));
                else
                    names.append(S.os().attr(HN_NAME("path")).attr(HN_NAME("basename"))(source));
            } else {
                names.append(hn::str_of(current));
            }
        }
        py::object parent = hn::getattr_opt(current, HN_NAME("parent"));
        current = parent ? parent : py::none();
    }
    if (PyList_Reverse(names.ptr()) < 0) hn::throw_error();
    PyObject *joined = PyUnicode_Join(HN_NAME(" - ").ptr(), names.ptr());
    if (!joined) hn::throw_error();
    return py::reinterpret_steal<py::object>(joined);
}

// An e-mail address: the argument when true, else the configured one; the
// login name is looked up only when nothing is configured.
py::object address(py::handle given, py::handle key) {
    if (hn::truthy(given)) return py::reinterpret_borrow<py::object>(given);
    py::object value = configured(key, py::none());
    if (!value.is_none()) return value;
    return hn::call_method(S.getpass(), HN_NAME("getuser"));
}

void base_init(py::handle self, py::handle subject, py::handle message, py::handle section,
               py::handle timeout, py::handle timeout_result, py::handle no_email, py::handle from_address,
               py::handle to_address, py::handle email_subject, py::handle email_body) {
    hn::set_attr(self, HN_NAME("subject"), subject);
    hn::set_attr(self, HN_NAME("message"), message);
    hn::set_attr(self, HN_NAME("section"), section);
    hn::set_attr(self, HN_NAME("section_name_short"), hn::str_of(section));
    hn::set_attr(self, HN_NAME("section_name"), section_name_of(section));

    py::object seconds = hn::truthy(timeout)
                             ? py::reinterpret_borrow<py::object>(timeout)
                             : configured(S.CFG_TIMEOUT_TIME(), S.DEFAULT_TIMEOUT());
    hn::set_attr(self, HN_NAME("timeout"), hn::steal(PyNumber_Float(seconds.ptr())));

    hn::set_attr(self, HN_NAME("timeout_result"),
                 hn::truthy(timeout_result)
                     ? py::reinterpret_borrow<py::object>(timeout_result)
                     : configured(S.CFG_TIMEOUT_RESULT(), S.DEFAULT_TIMEOUT_RESULT()));
    hn::set_attr(self, HN_NAME("email_disabled"),
                 no_email.is_none() ? configured(S.CFG_EMAIL_DISABLE(), py::bool_(false))
                                    : py::reinterpret_borrow<py::object>(no_email));
    hn::set_attr(self, HN_NAME("email_from_address"), address(from_address, S.CFG_EMAIL_FROM()));
    hn::set_attr(self, HN_NAME("email_to_address"), address(to_address, S.CFG_EMAIL_TO()));

    // A subject text of the script's is its own template; one from the
    // configuration is outside input and compiled in the sandbox.
    py::object subject_tmpl;
    if (hn::truthy(email_subject)) {
        subject_tmpl = compiled(email_subject, HN_NAME("text_env"));
    } else {
        subject_tmpl = compiled(configured(S.CFG_EMAIL_SUBJECT(), S.DEFAULT_EMAIL_SUBJECT()),
                                HN_NAME("sandboxed_text_env"));
    }
    hn::set_attr(self, HN_NAME("email_subject"), subject_tmpl);
    hn::set_attr(self, HN_NAME("email_body"),
                 compiled(hn::truthy(email_body) ? email_body : py::handle(S.empty), HN_NAME("text_env")));
}

py::object base_hook(py::handle) { return py::none(); }
py::object base_handle_results(py::handle, py::handle) { return py::none(); }

void base_send_email(py::handle self) {
    py::object sender = self.attr(HN_NAME("email_from_address"));
    py::object recipient = self.attr(HN_NAME("email_to_address"));
    py::object subject = render(self.attr(HN_NAME("email_subject")), instance_vars(self));
    py::object body = render(self.attr(HN_NAME("email_body")), instance_vars(self));
    py::object msg = hn::call(S.EmailMsg(), {sender, recipient, subject, body});
    hn::call_method(msg, HN_NAME("send"));
}

py::object monotonic() { return hn::call_method(S.time(), HN_NAME("monotonic")); }

// A number as a double; NaN when it is none.
double seconds_of(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return NAN;
    }
    return d;
}

double now() { return seconds_of(monotonic()); }

// The waits running on this thread, innermost last, each with its deadline
// on the module's monotonic clock: the base check hook rests within the
// time its wait has left, and a page request is bounded by it.
struct Wait {
    PyObject *interaction;  // alive while its wait runs
    double deadline;
};
thread_local std::vector<Wait> t_waits;

class WaitScope {
  public:
    WaitScope(py::handle interaction, double deadline) { t_waits.push_back({interaction.ptr(), deadline}); }
    ~WaitScope() { t_waits.pop_back(); }
    WaitScope(const WaitScope &) = delete;
    WaitScope &operator=(const WaitScope &) = delete;
};

// The wait that `interaction` runs on this thread, or null.
const Wait *wait_of(py::handle interaction) {
    for (auto it = t_waits.rbegin(); it != t_waits.rend(); ++it)
        if (it->interaction == interaction.ptr()) return &*it;
    return nullptr;
}

// The base looks for no answer; within its wait it rests a little (never
// past the deadline), so the wait does not spin.  The sleep ends at once on
// an interrupt.  Called outside its wait it returns at once.
py::object base_check(py::handle self) {
    const Wait *wait = wait_of(self);
    if (!wait) return py::none();
    double left = wait->deadline - now();
    double rest = left < kBaseRest ? left : kBaseRest;  // NaN rests the full turn
    if (rest > 0) hn::call(S.sleep, {py::float_(rest)});
    return py::none();
}

// The e-mail, the deadline and the checks; true when the last check answered.
py::object wait_for_answer(py::handle self) {
    if (!hn::truthy(self.attr(HN_NAME("email_disabled")))) {
        try {
            hn::call_method(self, HN_NAME("_send_email"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // the link is in the log: the wait goes on without the e-mail
            py::object err = e.value();
            hn::call_method(logger(), HN_NAME("error"),
                            {py::str("Could not send the interaction e-mail: %s"), err});
        }
    }
    py::object results = py::none();
    py::object target = hn::steal(PyNumber_Add(monotonic().ptr(), self.attr(HN_NAME("timeout")).ptr()));
    WaitScope running(self, seconds_of(target));
    while (!hn::truthy(results)) {
        results = hn::call_method(self, HN_NAME("_check_interact"));
        // an interrupt ends the wait in the turn it arrives
        if (PyErr_CheckSignals() < 0) hn::throw_error();
        if (hn::compare(monotonic(), target, Py_GT)) break;
    }
    return results;
}

// Fixes the order of the hooks: set-up, wait, tear-down, then one of the two handlers. The hooks
// are looked up on the instance, so a subclass changes the behaviour by overriding them and
// inherits this method.
py::object base_interact(py::handle self) {
    // Set-up runs outside the try block, so its failure does not lead to _teardown_interact. A
    // set-up hook must release what it acquired before it raises, as web_setup does with its
    // server.
    hn::call_method(self, HN_NAME("_setup_interact"));
    py::object results;
    try {
        results = wait_for_answer(self);
    } catch (py::error_already_set &e) {
        // tear down whatever ended the wait; a failing tear-down carries it
        // as its context
        try {
            hn::call_method(self, HN_NAME("_teardown_interact"));
        } catch (py::error_already_set &again) {
            PyObject *outer = again.value().ptr();
            // PyException_SetContext takes over a reference, hence the new one. The comparison
            // prevents an exception from becoming its own context when tear-down raises the same
            // object again.
            if (outer && outer != e.value().ptr())
                PyException_SetContext(outer, Py_NewRef(e.value().ptr()));
            // Inside the inner handler this throws the tear-down error; the throw after the block
            // passes on the error that ended the wait.
            throw;
        }
        throw;
    } catch (...) {
        // Reached by C++ exceptions that are not Python errors; they get the same tear-down.
        hn::call_method(self, HN_NAME("_teardown_interact"));
        throw;
    }
    // Tear-down comes before the handlers, so the port is already released when a handler calls a
    // section's result method, even if that call raises.
    hn::call_method(self, HN_NAME("_teardown_interact"));
    // Only None means a timeout. A false value other than None, such as an empty dict left at the
    // deadline, still goes to _handle_results.
    if (results.is_none()) return hn::call_method(self, HN_NAME("_handle_timeout"));
    return hn::call_method(self, HN_NAME("_handle_results"), {results});
}

// ------------------------------------------------------------ WebInteraction
// (named parameters first, then *args and **kwargs: the binding's slot order)
void web_init(py::handle self, py::handle host, py::handle port, py::handle web_template, py::tuple args,
              py::dict kwargs) {
    py::object init = hn::super(S.WebInteraction, self).attr(HN_NAME("__init__"));
    PyObject *r = PyObject_Call(init.ptr(), args.ptr(), kwargs.ptr());
    if (!r) hn::throw_error();
    Py_DECREF(r);

    hn::set_attr(self, HN_NAME("host"),
                 hn::truthy(host) ? py::reinterpret_borrow<py::object>(host)
                                  : configured(S.CFG_SERVER_HOST(), S.DEFAULT_HOST()));
    hn::set_attr(self, HN_NAME("port"),
                 hn::truthy(port) ? py::reinterpret_borrow<py::object>(port)
                                  : configured(S.CFG_SERVER_PORT(), S.DEFAULT_PORT()));
    py::object default_page = S.DEFAULT_WEB_TEMPLATE();
    hn::set_attr(self, HN_NAME("default_web_template"), default_page);
    hn::set_attr(self, HN_NAME("web_template"),
                 compiled(hn::truthy(web_template) ? web_template : default_page.ptr(), HN_NAME("jinja_env")));
    if (!hn::contains(kwargs, HN_NAME("email_body")))
        hn::set_attr(self, HN_NAME("email_body"), S.DEFAULT_WEB_EMAIL_BODY());

    py::object choice = hn::call_method(self.attr(HN_NAME("timeout_result")), HN_NAME("lower"));
    if (!hn::contains(S.STATUS_RESULTS(), choice)) choice = S.DEFAULT_TIMEOUT_RESULT();
    hn::set_attr(self, HN_NAME("timeout_result"), choice);

    hn::set_attr(self, HN_NAME("ip_address"), hn::call_method(self, HN_NAME("_get_ip_address")));
    hn::set_attr(self, HN_NAME("result_choices"), S.STATUS_RESULTS());
    hn::set_attr(self, HN_NAME("server"), py::none());
    hn::set_attr(self, HN_NAME("server_cls"), py::handle(S.Server));
    hn::set_attr(self, HN_NAME("http_handler_cls"), py::handle(S.Handler));
}

// The address of the interface that reaches the outside.  A UDP connect
// sends nothing: the system only picks the route, and with it the local
// address.  The target is a documentation address on the default route.
py::object web_get_ip_address(py::handle) {
    py::object socket_mod = S.socket();
    py::object sock = hn::call(socket_mod.attr(HN_NAME("socket")),
                               {socket_mod.attr(HN_NAME("AF_INET")), socket_mod.attr(HN_NAME("SOCK_DGRAM"))});
    py::object address = py::str("127.0.0.1");
    try {
        try {
            hn::call_method(sock, HN_NAME("connect"), {py::make_tuple("192.0.2.1", 1)});
            address = hn::call_method(sock, HN_NAME("getsockname"))[py::int_(0)];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    } catch (...) {
        hn::call_method(sock, HN_NAME("close"));
        throw;
    }
    hn::call_method(sock, HN_NAME("close"));
    return address;
}

void web_setup(py::handle self) {
    hn::set_attr(self, HN_NAME("token"), hn::call_method(S.secrets(), HN_NAME("token_urlsafe")));
    py::object page = render(self.attr(HN_NAME("web_template")), instance_vars(self));
    py::object bind = py::make_tuple(self.attr(HN_NAME("host")), self.attr(HN_NAME("port")));
    py::object server = hn::call_kw(self.attr(HN_NAME("server_cls")), {bind, self.attr(HN_NAME("http_handler_cls"))},
                                    {{HN_NAME("html_layout"), page}});
    hn::set_attr(self, HN_NAME("server"), server);
    try {
        hn::set_attr(server, HN_NAME("token"), self.attr(HN_NAME("token")));
        hn::set_attr(server, HN_NAME("timeout"), py::int_(1));
        py::object bound = server.attr(HN_NAME("server_address"));
        hn::set_attr(self, HN_NAME("port"), bound[py::int_(1)]);
        py::dict variables = instance_vars(self);
        // a concrete bind address is the one a person can reach
        py::object bound_host = bound[py::int_(0)];
        if (is_text(bound_host) && hn::truthy(bound_host) && !hn::compare(bound_host, HN_NAME("0.0.0.0"), Py_EQ))
            variables[HN_NAME("ip_address")] = bound_host;
        hn::set_attr(self, HN_NAME("web_link"), render(S.WEB_LINK(), variables));
        hn::call_method(logger(), HN_NAME("info"), {py::str("Webpage hosted at %s"), self.attr(HN_NAME("web_link"))});
    } catch (...) {
        hn::call_method(server, HN_NAME("server_close"));
        throw;
    }
}

void web_teardown(py::handle self) {
    // The attribute is None until set-up has created a server, and then there is nothing to close.
    py::object server = hn::getattr_opt(self, HN_NAME("server"));
    if (server && !server.is_none()) hn::call_method(server, HN_NAME("server_close"));
}

// One poll: handles at most one request, or returns after the server's timeout. The handler runs
// inside this call, in the same thread, so `results` needs no lock. A GET or a refused POST leaves
// it None and the wait goes on. socketserver reports an ordinary exception from a handler itself,
// so a broken request does not end the wait.
py::object web_check(py::handle self) {
    py::object server = self.attr(HN_NAME("server"));
    hn::call_method(server, HN_NAME("handle_request"));
    return server.attr(HN_NAME("results"));
}

// The section's result method of that name, called with one argument.
py::object call_result(py::handle section, py::handle name, py::handle argument) {
    return hn::call(section.attr(name), {argument});
}

void web_handle_results(py::handle self, py::handle results) {
    py::object section = self.attr(HN_NAME("section"));
    bool valid = false;
    py::object choice;
    if (hn::contains(results, HN_NAME("choice"))) {
        choice = results[HN_NAME("choice")];
        valid = is_text(choice) && hn::contains(S.STATUS_RESULTS(), choice);
    }
    if (!valid) {
        call_result(section, HN_NAME("errored"), py::str(kInvalid));
        return;
    }
    if (hn::contains(results, HN_NAME("comments"))) {
        py::object info = logger().attr(HN_NAME("info"));
        hn::call(info, {py::str("Comments from interaction:")});
        hn::call(info, {results[HN_NAME("comments")]});
    }
    py::object reason = hn::contains(results, HN_NAME("reason")) ? py::object(results[HN_NAME("reason")]) : py::none();
    call_result(section, choice, reason);
}

void web_handle_timeout(py::handle self) {
    // web_init has already limited timeout_result to STATUS_RESULTS, so the name needs no check
    // here.
    call_result(self.attr(HN_NAME("section")), self.attr(HN_NAME("timeout_result")), py::str(kTimedOut));
}

// ------------------------------------------------------------------ server
void server_init(py::handle self, py::handle html_layout, py::handle token, py::tuple args, py::dict kwargs) {
    hn::set_attr(self, HN_NAME("results"), py::none());
    hn::set_attr(self, HN_NAME("html_layout"), html_layout);
    hn::set_attr(self, HN_NAME("token"), token);
    py::object init = hn::super(S.Server, self).attr(HN_NAME("__init__"));
    PyObject *r = PyObject_Call(init.ptr(), args.ptr(), kwargs.ptr());
    if (!r) hn::throw_error();
    Py_DECREF(r);
}

// ----------------------------------------------------------------- handler
py::object utf8(py::handle value, const char *errors = "strict") {
    py::str s = hn::str_of(value);
    return hn::steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", errors));
}

// The page's own path ("/<token>"), or None when the server has no token.
py::object own_path(py::handle handler) {
    py::object token = hn::getattr_opt(handler.attr(HN_NAME("server")), HN_NAME("token"));
    if (!token || token.is_none()) return py::none();
    return hn::concat({HN_NAME("/"), hn::str_of(token)});
}

// Whether the request is for the page's own path (query ignored); the
// token is compared in constant time.
bool on_own_path(py::handle handler) {
    py::object own = own_path(handler);
    if (own.is_none()) return true;
    py::object path = handler.attr(HN_NAME("path"));
    py::object parts = hn::call_method(hn::str_of(path), HN_NAME("split"), {HN_NAME("?"), py::int_(1)});
    py::object asked = parts[py::int_(0)];
    py::object same = hn::call(S.compare_digest(),
                               {utf8(asked, "surrogatepass"), utf8(own, "surrogatepass")});
    return hn::truthy(same);
}

// Status and headers are buffered by the base class and go out at end_headers, so the body may be
// written only after it. end_headers is looked up on the handler and finds handler_end_headers,
// which adds its headers to each answer.
void answer(py::handle handler, py::handle status, py::handle body) {
    hn::call_method(handler, HN_NAME("send_response"), {status});
    hn::call_method(handler, HN_NAME("send_header"), {HN_NAME("Content-type"), HN_NAME(kContentType)});
    hn::call_method(handler, HN_NAME("end_headers"));
    hn::call_method(handler.attr(HN_NAME("wfile")), HN_NAME("write"), {utf8(body)});
}

py::object status(const char *name) { return S.HTTPStatus().attr(name); }

void not_found(py::handle handler) { answer(handler, status("NOT_FOUND"), py::str(kNotFound)); }

// The 400 page; its back link leads to the page's own path.
void bad_request(py::handle handler) {
    // Serves both refusals in handler_post, a length out of range and a form without a choice. The
    // path goes into the link unescaped, which suits the tokens made by web_setup: they consist of
    // letters, digits, "-" and "_".
    py::object code = status("BAD_REQUEST");
    py::object own = own_path(handler);
    py::object back = own.is_none() ? py::reinterpret_borrow<py::object>(HN_NAME("/")) : own;
    py::object body = hn::concat({py::str("<html><body><p>ERROR: "), hn::str_of(code.attr(HN_NAME("value"))), HN_NAME(": "),
                           hn::str_of(code.attr(HN_NAME("name"))),
                           py::str(" - Missing required data for test.<br><br><a href=\""), back,
                           py::str("\">Click here to go back.</a></p></body></html>")});
    answer(handler, code, body);
}

// The connection's reads for one request, bounded by its deadline as a
// whole: each read waits at most for the time left, so a client dripping
// bytes cannot stretch the request (a socket timeout bounds each read only).
void reader_init(py::handle self, py::handle sock, py::handle deadline) {
    hn::call_super(S.Reader, self, HN_NAME("__init__"), {sock, HN_NAME("rb")});
    hn::set_attr(self, HN_NAME("connection"), sock);
    hn::set_attr(self, HN_NAME("deadline"), deadline);
}

py::object reader_readinto(py::handle self, py::handle buffer) {
    double left = seconds_of(self.attr(HN_NAME("deadline"))) - now();
    double limit = left > kLateRead ? left : kLateRead;
    hn::call_method(self.attr(HN_NAME("connection")), HN_NAME("settimeout"), {py::float_(limit)});
    return hn::call_super(S.Reader, self, HN_NAME("readinto"), {buffer});
}

// The standard set-up, then the request's reads bounded by its deadline:
// the handler's timeout for the whole request, cut to what the running
// wait has left.
void handler_setup(py::handle self) {
    hn::call_super(S.Handler, self, HN_NAME("setup"));
    double deadline = INFINITY;
    py::object limit = self.attr(HN_NAME("timeout"));
    if (!limit.is_none()) deadline = now() + seconds_of(limit);
    if (!t_waits.empty() && t_waits.back().deadline < deadline) deadline = t_waits.back().deadline;
    if (!std::isfinite(deadline)) return;

    py::object reader = hn::call(S.Reader, {self.attr(HN_NAME("connection")), py::float_(deadline)});
    py::object size = self.attr(HN_NAME("rbufsize"));
    py::object rfile = reader;
    if (hn::truthy(size)) {
        py::object io = S.io();
        if (hn::compare(size, py::int_(0), Py_LT)) size = io.attr(HN_NAME("DEFAULT_BUFFER_SIZE"));
        rfile = hn::call(io.attr(HN_NAME("BufferedReader")), {reader, size});
    }
    // nothing was read through the standard file yet
    hn::call_method(self.attr(HN_NAME("rfile")), HN_NAME("close"));
    hn::set_attr(self, HN_NAME("rfile"), rfile);
}

void handler_end_headers(py::handle self) {
    hn::call_method(self, HN_NAME("send_header"), {HN_NAME("X-Frame-Options"), HN_NAME("DENY")});
    hn::call_method(self, HN_NAME("send_header"), {HN_NAME("Cache-Control"), HN_NAME("no-store")});
    hn::call_method(self, HN_NAME("send_header"), {HN_NAME("Referrer-Policy"), HN_NAME("no-referrer")});
    hn::call_method(hn::super(S.Handler, self), HN_NAME("end_headers"));
}

void handler_get(py::handle self) {
    if (!on_own_path(self)) return not_found(self);
    // The page was rendered once at set-up, so reloading gives the same page for as long as the
    // wait lasts.
    answer(self, status("OK"), self.attr(HN_NAME("server")).attr(HN_NAME("html_layout")));
}

// The first value of a non-empty form field, or a null object.
py::object first(py::handle form, py::handle name) {
    // parse_qs maps a name to a list of values: "choice=passed&choice=failed" gives ["passed",
    // "failed"], and the first one counts. Fields left blank are dropped by parse_qs, so an empty
    // reason looks like a missing one.
    py::object values = hn::call_method(form, HN_NAME("get"), {name});
    if (values.is_none() || !hn::truthy(values)) return py::object();
    py::object value = values[py::int_(0)];
    if (!hn::truthy(value)) return py::object();
    return value;
}

void handler_post(py::handle self) {
    if (!on_own_path(self)) return not_found(self);
    py::object header = hn::call_method(self.attr(HN_NAME("headers")), HN_NAME("get"), {HN_NAME("Content-Length")});
    py::object length = hn::steal(PyNumber_Long(header.ptr()));
    if (hn::compare(length, py::int_(0), Py_LT) || hn::compare(length, py::int_(kMaxBody), Py_GT))
        return bad_request(self);
    py::object raw = hn::call_method(self.attr(HN_NAME("rfile")), HN_NAME("read"), {length});
    py::object body = hn::call_method(raw, HN_NAME("decode"), {HN_NAME("utf-8")});
    py::object form = hn::call(S.parse_qs(), {body});

    py::dict results;
    if (py::object choice = first(form, HN_NAME("choice"))) {
        results[HN_NAME("choice")] = choice;
        if (py::object reason = first(form, HN_NAME("reason"))) results[HN_NAME("reason")] = reason;
        if (py::object comments = first(form, HN_NAME("comments"))) {
            py::object decoded = hn::call_method(S.codecs(), HN_NAME("escape_decode"), {utf8(comments)});
            results[HN_NAME("comments")] =
                hn::call_method(decoded[py::int_(0)], HN_NAME("decode"), {HN_NAME("utf-8")});
        }
    }
    if (PyDict_GET_SIZE(results.ptr()) == 0) return bad_request(self);
    // the answer counts even when its page can no longer be written
    hn::set_attr(self.attr(HN_NAME("server")), HN_NAME("results"), results);
    answer(self, status("OK"), py::str(kThanks));
}

// Replaces the base class's output to stderr with debug records. The line is formatted first and
// then passed as an argument of "%s", so percent signs in a request are not read as format codes.
void handler_log_message(py::handle, py::handle format_str, py::tuple args) {
    py::object line = hn::steal(PyNumber_Remainder(format_str.ptr(), args.ptr()));
    hn::call_method(logger(), HN_NAME("debug"), {HN_NAME("%s"), line});
}

// ----------------------------------------------------------------- module
py::object from_import(const char *module, const char *name) {
    py::object m = hn::import(module);
    py::object value = hn::getattr_opt(m, name);
    // Does the work of "from module import name": a missing name becomes an ImportError raised
    // while this module loads, not a failure at first use.
    if (!value) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        hn::throw_error();
    }
    return value;
}

}  // namespace

HN_MODULE(interaction, m, S) {
    S.empty = hn::intern("");
    S.sleep = hn::keep(hn::import("time").attr("sleep"));

    m.attr("getpass") = hn::import("getpass");
    m.attr("logging") = hn::import("logging");
    hn::import("os.path");
    m.attr("os") = hn::import("os");
    m.attr("time") = hn::import("time");
    m.attr("codecs") = hn::import("codecs");
    m.attr("socket") = hn::import("socket");
    m.attr("io") = hn::import("io");
    m.attr("socketserver") = hn::import("socketserver");
    m.attr("secrets") = hn::import("secrets");
    m.attr("compare_digest") = from_import("hmac", "compare_digest");
    py::object BaseHTTPRequestHandler = from_import("http.server", "BaseHTTPRequestHandler");
    m.attr("BaseHTTPRequestHandler") = BaseHTTPRequestHandler;
    m.attr("parse_qs") = from_import("urllib.parse", "parse_qs");
    m.attr("HTTPStatus") = from_import("http", "HTTPStatus");
    py::object Environment = from_import("jinja2", "Environment");
    py::object PackageLoader = from_import("jinja2", "PackageLoader");
    py::object select_autoescape = from_import("jinja2", "select_autoescape");
    py::object SandboxedEnvironment = from_import("jinja2.sandbox", "SandboxedEnvironment");
    m.attr("Environment") = Environment;
    m.attr("PackageLoader") = PackageLoader;
    m.attr("select_autoescape") = select_autoescape;
    m.attr("SandboxedEnvironment") = SandboxedEnvironment;
    m.attr("cfg") = from_import("zelvo.configuration", "configuration");
    m.attr("EmailMsg") = from_import("zelvo.utils.email", "EmailMsg");
    m.attr("TestItem") = from_import("zelvo.harnit.base", "TestItem");
    m.attr("TestScript") = from_import("zelvo.harnit.script", "TestScript");
    m.attr("Step") = from_import("zelvo.harnit.steps.implementation", "Step");

    m.attr("logger") = hn::import("logging").attr("getLogger")(m.attr("__name__"));
    py::list choices;
    for (const char *name : {"aborted", "blocked", "errored", "failed", "passed", "passx", "skipped"})
        choices.append(py::str(name));
    m.attr("STATUS_RESULTS") = choices;
    m.attr("CFG_SERVER_HOST") = "interaction.server.host";
    m.attr("CFG_SERVER_PORT") = "interaction.server.port";
    m.attr("CFG_TIMEOUT_TIME") = "interaction.timeout.time";
    m.attr("CFG_TIMEOUT_RESULT") = "interaction.timeout.result";
    m.attr("CFG_EMAIL_DISABLE") = "interaction.email.disable";
    m.attr("CFG_EMAIL_FROM") = "interaction.email.from";
    m.attr("CFG_EMAIL_TO") = "interaction.email.to";
    m.attr("CFG_EMAIL_SUBJECT") = "interaction.email.subject";

    // The page's environment escapes HTML; e-mail texts are plain text, and
    // a template text from the configuration runs in the sandbox.
    py::object autoescape = hn::call_kw(select_autoescape, {},
                                        {{HN_NAME("enabled_extensions"), py::make_tuple("html", "xml")}});
    py::object loader = hn::call(PackageLoader, {py::str("zelvo.harnit.utils"), py::str("templates")});
    py::object jinja_env = hn::call_kw(Environment, {}, {{HN_NAME("loader"), loader}, {HN_NAME("autoescape"), autoescape}});
    m.attr("jinja_env") = jinja_env;
    py::object text_env = hn::call_kw(Environment, {}, {{HN_NAME("autoescape"), py::bool_(false)}});
    m.attr("text_env") = text_env;
    m.attr("sandboxed_text_env") = hn::call_kw(SandboxedEnvironment, {}, {{HN_NAME("autoescape"), py::bool_(false)}});

    m.attr("DEFAULT_WEB_TEMPLATE") = jinja_env.attr("get_template")("default_web_template.html");
    m.attr("WEB_LINK") = text_env.attr("from_string")("http://{{ ip_address }}:{{ port }}/{{ token }}");
    m.attr("DEFAULT_WEB_EMAIL_BODY") = text_env.attr("from_string")(
        "{{ section_name }}:\n{{ subject }}\n\n{{ message }}\n\n"
        "Click the link to provide test with required interaction\n\n{{ web_link }}");
    m.attr("DEFAULT_TIMEOUT_RESULT") = "blocked";
    m.attr("DEFAULT_HOST") = "";
    m.attr("DEFAULT_PORT") = 0;
    m.attr("DEFAULT_TIMEOUT") = 3600;
    m.attr("DEFAULT_EMAIL_SUBJECT") = text_env.attr("from_string")("<Zelvo> {{ section_name_short }}: {{ subject }}");

    // the request handler: one request per connection, which must arrive
    // within its timeout
    py::dict handler_ns;
    handler_ns["timeout"] = 2;
    py::object handler = hn::new_class(m, "WebInteractionHTTPHandler", py::make_tuple(BaseHTTPRequestHandler),
                                       handler_ns,
                                       "Answers the interaction page: GET serves it, POST takes the\n"
                                       "person's choice; other paths than the page's own get 404.");
    S.Handler = hn::keep(handler);
    hn::def_fast<&handler_get>(handler, "do_GET", "");
    hn::def_fast<&handler_post>(handler, "do_POST", "");
    hn::def_fast<&handler_log_message>(handler, "log_message", "format_str, *args");
    hn::def_fast<&handler_end_headers>(handler, "end_headers", "");
    hn::def_fast<&handler_setup>(handler, "setup", "");

    py::object reader = hn::new_class(m, "_RequestReader", py::make_tuple(hn::import("socket").attr("SocketIO")),
                                      py::dict(), "A connection's reads for one request, bounded by its deadline.");
    S.Reader = hn::keep(reader);
    hn::def_fast<&reader_init>(reader, "__init__", "sock, deadline");
    hn::def_fast<&reader_readinto>(reader, "readinto", "b");

    py::dict server_ns;
    server_ns["allow_reuse_address"] = true;
    py::object server = hn::new_class(m, "WebInteractionTCPServer",
                                      py::make_tuple(hn::import("socketserver").attr("TCPServer")), server_ns,
                                      "The interaction page's server: holds the rendered page\n"
                                      "(`html_layout`), the page's path token and the posted `results`.");
    S.Server = hn::keep(server);
    hn::def_fast<&server_init>(server, "__init__", "*args, html_layout, token=None, **kwargs");

    py::object base = hn::new_class(m, "BaseInteraction", py::make_tuple(hn::object_type()), py::dict(),
                                    "A section or step waiting for a person's decision: settings,\n"
                                    "notification e-mail and the wait through five hooks.");
    S.BaseInteraction = hn::keep(base);
    hn::def_fast<&base_init>(base, "__init__",
                             "subject, message, section, *, timeout=None, timeout_result=None, no_email=None, "
                             "from_address=None, to_address=None, email_subject=None, email_body=None");
    hn::def_fast<&base_hook>(base, "_handle_timeout", "", "Act on the timeout (nothing here).");
    hn::def_fast<&base_handle_results>(base, "_handle_results", "results", "Act on the answer (nothing here).");
    hn::def_fast<&base_hook, 1>(base, "_setup_interact", "", "Acquire what the wait needs (nothing here).");
    hn::def_fast<&base_hook, 2>(base, "_teardown_interact", "", "Release what set-up acquired (nothing here).");
    hn::def_fast<&base_check>(base, "_check_interact", "",
                              "Look once for the answer: None here, after a short rest within\n"
                              "the wait's time left.");
    hn::def_fast<&base_send_email>(base, "_send_email", "", "Send the notification e-mail.");
    hn::def_fast<&base_interact>(base, "interact", "",
                                 "Wait for the answer or the deadline and return what the handler returns.");

    py::object web = hn::new_class(m, "WebInteraction", py::make_tuple(base), py::dict(),
                                   "An interaction answered on a small web page served while the\n"
                                   "section or step waits.");
    S.WebInteraction = hn::keep(web);
    hn::def_fast<&web_init>(web, "__init__", "*args, host=None, port=None, web_template=None, **kwargs");
    hn::def_fast<&web_get_ip_address>(web, "_get_ip_address", "");
    hn::def_fast<&web_setup>(web, "_setup_interact", "");
    hn::def_fast<&web_teardown>(web, "_teardown_interact", "");
    hn::def_fast<&web_check>(web, "_check_interact", "");
    hn::def_fast<&web_handle_results>(web, "_handle_results", "results");
    hn::def_fast<&web_handle_timeout>(web, "_handle_timeout", "");
}
