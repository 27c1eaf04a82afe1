// vemo_core.authentication.security.encryption_manager: AES-256-GCM
// encryption of the secrets the system stores, under one key per process
// derived from the environment.
//
// An encrypted secret is URL-safe base64 (padding kept) of a 12-byte random
// nonce, the ciphertext and the 16-byte tag, with no associated data. Stored
// secrets depend on this format and on the key derivation: any later process
// given the same two variables must decrypt them.
#include "native/base64url.h"
#include "native/secure_random.h"
#include "runtime/runtime.h"
#include "vemo_core/authentication/common/base64_helper.h"

#include <cerrno>
#include <string>

namespace {

using namespace vemo;
using namespace vemo::rt;
using namespace nb::literals;

// AES-GCM nonce length in bytes; the stored format described above depends on it staying 12.
constexpr size_t kNonceSize = 12;
// A multiple of three lets the nonce be base64-encoded on its own without padding, so encrypt_data
// can write the nonce and the sealed bytes in two runs.
static_assert(kNonceSize % 3 == 0, "the nonce is encoded apart from the ciphertext");

// The message names only the variables, never their values.
const char* const kMissingVariables =
    "VEMO_AUTH_ENCRYPTION_PASSWORD and VEMO_AUTH_ENCRYPTION_SALT are required";

// Logs "<prefix><error text>" at ERROR on the module's logger. The line is
// Python text throughout, so the error's text reaches the logger as it is.
void log_failure(nb::handle module, const char* prefix, nb::python_error& e) {
    // %S inserts str() of the exception value; if that str() itself raises, the error is cleared
    // and a fallback line keeps the prefix, so the failure is still logged.
    PyObject* line = PyUnicode_FromFormat("%s%S", prefix, e.value().ptr());
    if (!line) {
        PyErr_Clear();
        line = PyUnicode_FromFormat("%s<exception str() failed>", prefix);
        // Only a failure to build even the fallback line escapes, as a Python error.
        if (!line) throw nb::python_error();
    }
    // The new reference is handed to the wrapper and released after the logger call.
    module.attr(VEMO_ID("logger")).attr(VEMO_ID("error"))(nb::steal(line));
}

// Calls cipher.<name>(nonce, data, None).
nb::object call_cipher(nb::handle self, nb::handle name, nb::handle nonce, nb::handle data) {
    // Read from the instance on each call; _cipher is set only by __init__.
    nb::object cipher = self.attr(VEMO_ID("_cipher"));
    // In the vectorcall method form the receiver comes first and is counted, so four entries mean
    // three arguments, the last being None for no associated data.
    PyObject* args[] = {cipher.ptr(), nonce.ptr(), data.ptr(), Py_None};
    PyObject* r = PyObject_VectorcallMethod(name.ptr(), args, 4, nullptr);
    // A null result means the cipher raised; the pending Python error becomes the C++ exception.
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Holds a simple contiguous buffer over a bytes-like object for its scope and releases it on
// destruction.
class BufferView {
  public:
    explicit BufferView(nb::handle obj) {
        // An object without the buffer protocol raises here; the destructor then never runs, so no
        // unfilled view is released.
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    // Copying is deleted because two copies would release the same buffer.
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }

  private:
    Py_buffer view_;
};

// ----------------------------------------------------------------- construction

nb::object manager_new(Args& a) {
    nb::handle cls = a[0];
    // Double-checked: the unlocked test keeps later constructions lock-free, and the same test
    // under the lock stops two threads that both saw None from making two instances.
    if (cls.attr(VEMO_ID("_instance")).is_none()) {
        HeldLock guard(cls.attr(VEMO_ID("_lock")));
        if (cls.attr(VEMO_ID("_instance")).is_none())
            cls.attr(VEMO_ID("_instance")) = a.super_attr(cls, VEMO_ID("__new__"))(cls);
    }
    // Every construction returns the same stored object, so __init__ runs on it again each time.
    return cls.attr(VEMO_ID("_instance"));
}

nb::object manager_init(Args& a) {
    nb::handle self = a[0];
    // The same double check, for initialisation; the instance reads _initialized from the class
    // until its own flag is set.
    if (truthy(self.attr(VEMO_ID("_initialized")))) return nb::none();
    // The instance has no _lock of its own, so this is the class lock that __new__ takes; __new__
    // has released it before __init__ runs, which matters because threading.Lock is not
    // re-entrant.
    HeldLock guard(self.attr(VEMO_ID("_lock")));
    if (truthy(self.attr(VEMO_ID("_initialized")))) return nb::none();
    // _get_key is called through the instance, so a subclass can supply its own key; if it raises,
    // the flag stays false and the next construction tries again.
    nb::object key = self.attr(VEMO_ID("_get_key"))();
    self.attr(VEMO_ID("_key")) = key;
    // The cipher class is read from the module at call time.
    self.attr(VEMO_ID("_cipher")) = a.data().attr(VEMO_ID("AESGCM"))(key);
    // Published last: whoever sees the flag set also sees key and cipher.
    self.attr(VEMO_ID("_initialized")) = nb::bool_(true);
    return nb::none();
}

nb::object manager_get_key(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    nb::object password = environ_get(VEMO_ID("VEMO_AUTH_ENCRYPTION_PASSWORD"));
    nb::object salt = environ_get(VEMO_ID("VEMO_AUTH_ENCRYPTION_SALT"));
    // Example: a variable set to an empty string is rejected like a missing one, because of the
    // truthiness test.
    if (!password.is_valid() || !truthy(password) || !salt.is_valid() || !truthy(salt))
        raise(PyExc_ValueError, kMissingVariables);

    nb::object password_bytes, salt_bytes;
    try {
        nb::object b32decode = module.attr(VEMO_ID("base64")).attr(VEMO_ID("b32decode"));
        password_bytes = b32decode(password);
        salt_bytes = b32decode(salt);
    } catch (nb::python_error& e) {
        // Only Exception subclasses are rewrapped; any other error propagates unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        // The decoder's messages name no input, so the values stay out of it.
        PyObject* message = PyUnicode_FromFormat(
            "Invalid base32 encoding in password or salt: %S", e.value().ptr());
        if (!message) throw nb::python_error();
        // The new ValueError is chained to the decoder's error.
        raise_from(e, PyExc_ValueError, nb::steal(message));
    }

    // Example: the key is 32 bytes from PBKDF2 over SHA-256 at 100000 iterations, and a 32-byte
    // key gives AES-256; both numbers are read through the instance, so a subclass may change
    // them.
    nb::object kdf = module.attr(VEMO_ID("PBKDF2HMAC"))(
        "algorithm"_a = module.attr(VEMO_ID("hashes")).attr(VEMO_ID("SHA256"))(),
        "length"_a = self.attr(VEMO_ID("MINIMUM_KEY_LENGTH")), "salt"_a = salt_bytes,
        "iterations"_a = self.attr(VEMO_ID("MINIMUM_ITERATIONS")));
    // The decoded password bytes, not the base32 text, feed the derivation.
    nb::object key = kdf.attr(VEMO_ID("derive"))(password_bytes);
    // Logged at INFO only after a successful derivation; neither the key nor its inputs appear in
    // the line.
    module.attr(VEMO_ID("logger"))
        .attr(VEMO_ID("info"))(
            "Using PBKDF2-derived key from base32-encoded password and salt for auth encryption");
    return key;
}

nb::object manager_reset(Args& a) {
    // As a class method it changes both attributes on the class; an instance already held
    // elsewhere keeps its key and cipher.
    nb::handle cls = a[0];
    cls.attr(VEMO_ID("_instance")) = nb::none();
    // A fresh instance made afterwards has no _initialized of its own and reads this false, so its
    // __init__ derives the key again.
    cls.attr(VEMO_ID("_initialized")) = nb::bool_(false);
    return nb::none();
}

// ------------------------------------------------------------------- encryption

nb::object encrypt_data(nb::handle module, nb::handle self, nb::handle data) {
    nb::object text;
    // Dictionaries are encrypted as JSON with sorted keys, so equal dictionaries give the same
    // plaintext before encryption.
    if (PyDict_Check(data.ptr())) {
        text = module.attr(VEMO_ID("json")).attr(VEMO_ID("dumps"))(data, "sort_keys"_a = true);
    } else if (PyUnicode_CheckExact(data.ptr())) {
        text = nb::borrow(data);
    } else {
        text = nb::steal(PyObject_Str(data.ptr()));
        if (!text) throw nb::python_error();
    }
    // Strict UTF-8: text holding a lone surrogate raises here.
    nb::object plaintext = nb::steal(PyUnicode_AsUTF8String(text.ptr()));
    if (!plaintext) throw nb::python_error();

    // A fresh random nonce on every call, so encrypting the same secret twice gives different
    // output.
    nb::object nonce = nb::steal(PyBytes_FromStringAndSize(nullptr, kNonceSize));
    if (!nonce) throw nb::python_error();
    if (!native::secure_random(PyBytes_AS_STRING(nonce.ptr()), kNonceSize)) {
        // The native random source reports failure through errno, which becomes an OSError.
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }

    // The cipher returns the ciphertext with the 16-byte tag appended.
    nb::object sealed = call_cipher(self, VEMO_ID("encrypt"), nonce, plaintext);
    BufferView body(sealed);
    // Example: a 5-byte secret seals to 21 bytes, and with the nonce that makes 33 bytes, or 44
    // padded characters; the nonce writes 16 of them and the sealed bytes the other 28.
    const size_t size = native::base64url_encoded_length(kNonceSize + body.size(), true);
    // A maximum character of 127 gives an ASCII string with one byte per character, which the
    // encoder writes into directly.
    nb::object out = nb::steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
    if (!out) throw nb::python_error();
    char* p = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out.ptr()));
    // The nonce fills whole groups of three bytes, so its encoding followed by
    // that of the sealed bytes is the encoding of the two joined.
    p += native::base64url_encode(
        reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(nonce.ptr())), kNonceSize, p,
        false);
    // Only this final run is padded.
    native::base64url_encode(body.data(), body.size(), p, true);
    return out;
}

nb::object decrypt_bytes(nb::handle self, const unsigned char* raw, size_t n) {
    // Input shorter than a nonce goes entirely into the nonce and leaves the sealed part empty;
    // the cipher then decides the outcome.
    const size_t nonce_size = n < kNonceSize ? n : kNonceSize;
    nb::object nonce = nb::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(raw), static_cast<Py_ssize_t>(nonce_size)));
    if (!nonce) throw nb::python_error();
    nb::object sealed = nb::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(raw + nonce_size), static_cast<Py_ssize_t>(n - nonce_size)));
    if (!sealed) throw nb::python_error();
    // The tag is checked inside the cipher; a different key or altered bytes make it raise.
    nb::object plaintext = call_cipher(self, VEMO_ID("decrypt"), nonce, sealed);
    BufferView view(plaintext);
    // Strict decoding: plaintext that is not valid UTF-8 raises instead of being replaced.
    PyObject* out = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(view.data()),
                                         static_cast<Py_ssize_t>(view.size()), "strict");
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

nb::object decrypt_data(nb::handle module, nb::handle self, nb::handle data) {
    nb::object encoded;
    const unsigned char* p = nullptr;
    size_t n = 0;
    // An exact str goes straight to its UTF-8 form, with no encode call.
    if (PyUnicode_CheckExact(data.ptr())) {
        // Encoded strictly, as data.encode("utf-8") would be.
        std::string_view utf8 = utf8_of(data);
        p = reinterpret_cast<const unsigned char*>(utf8.data());
        n = utf8.size();
    } else {
        // Not plain text: the same method calls a text would see, so anything
        // else fails the way the host's own objects make it fail.
        encoded = data.attr(VEMO_ID("encode"))("utf-8");
        // When encode returns something other than bytes, that result goes to
        // base64.urlsafe_b64decode and bypasses the native decoder.
        if (!PyBytes_Check(encoded.ptr())) {
            nb::object raw =
                module.attr(VEMO_ID("base64")).attr(VEMO_ID("urlsafe_b64decode"))(encoded);
            BufferView view(raw);
            return decrypt_bytes(self, view.data(), view.size());
        }
        // Bytes returned by encode are decoded by the native decoder, the same as text.
        p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(encoded.ptr()));
        n = static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr()));
    }
    // The buffer is sized from the input length; afterwards decoder.size() is the number of bytes
    // actually written.
    authentication::ScratchBuffer buf(native::base64_decoded_capacity(n));
    native::LenientBase64Decoder decoder(buf.data());
    decoder.feed(p, n);
    // Any status other than Ok raises through the shared helper before decryption begins.
    if (decoder.status() != native::Base64Status::Ok) authentication::raise_base64_error(decoder);
    return decrypt_bytes(self, buf.data(), decoder.size());
}

nb::object manager_encrypt(Args& a) {
    // The emptiness test stays outside the logged region: its own failure is
    // the caller's business.
    if (!truthy(a[1])) return nb::steal(PyUnicode_New(0, 0));
    // Example: encrypt("") and encrypt({}) both return empty text without touching the cipher, so
    // empty secrets are never encrypted.
    try {
        return encrypt_data(a.data(), a[0], a[1]);
    } catch (nb::python_error& e) {
        // Errors that are not Exception subclasses are not logged.
        if (!e.matches(PyExc_Exception)) throw;
        log_failure(a.data(), "Failed to encrypt auth data: ", e);
        // After logging, the original error is rethrown unchanged.
        throw;
    }
}

nb::object manager_decrypt(Args& a) {
    // Empty or falsy input returns empty text before any decoding, as in encrypt.
    if (!truthy(a[1])) return nb::steal(PyUnicode_New(0, 0));
    try {
        return decrypt_data(a.data(), a[0], a[1]);
    } catch (nb::python_error& e) {
        // As in encrypt, only Exception subclasses are logged before the rethrow.
        if (!e.matches(PyExc_Exception)) throw;
        log_failure(a.data(), "Failed to decrypt auth data: ", e);
        throw;
    }
}

void exec(nb::handle m) {
    set_doc(m, "Encryption of stored secrets with AES-256-GCM.");
    nb::object name = m.attr("__name__");
    // base64 and json are published as module attributes because the functions read them from the
    // module at call time.
    m.attr("base64") = import("base64");
    m.attr("json") = import("json");
    nb::object logging = import("logging");
    m.attr("logging") = logging;
    nb::object threading = import("threading");
    m.attr("threading") = threading;
    m.attr("AESGCM") = import_from("cryptography.hazmat.primitives.ciphers.aead", "AESGCM");
    m.attr("hashes") = import_from("cryptography.hazmat.primitives", "hashes");
    m.attr("PBKDF2HMAC") = import_from("cryptography.hazmat.primitives.kdf.pbkdf2", "PBKDF2HMAC");
    // The logger is named after this module.
    m.attr("logger") = logging.attr("getLogger")(name);

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle bytes_t = (PyObject*)&PyBytes_Type;
    nb::handle dict_t = (PyObject*)&PyDict_Type;
    // The union is the annotation for encrypt's data; a null result means its construction failed.
    nb::object str_or_dict = union_of(str_t, dict_t);
    if (!str_or_dict) throw nb::python_error();

    // _instance and _lock are class attributes shared by every construction; the class's
    // _initialized is the default that each new instance reads.
    m.attr("EncryptionManager") =
        ClassBuilder("EncryptionManager", m)
            .doc("Process-wide AES-256-GCM encryption of stored secrets.\n\n"
                 "The key is derived once with PBKDF2-HMAC-SHA256 from the base32 texts in\n"
                 "VEMO_AUTH_ENCRYPTION_PASSWORD and VEMO_AUTH_ENCRYPTION_SALT.")
            .attr("MINIMUM_KEY_LENGTH", nb::int_(32))
            .attr("MINIMUM_ITERATIONS", nb::int_(100000))
            .attr("_instance", nb::none())
            .attr("_lock", threading.attr("Lock")())
            .attr("_initialized", nb::bool_(false))
            .method(FunctionBuilder("__new__", manager_new)
                        .doc("Return the process-wide instance, creating it under the class lock.")
                        .param("cls"))
            .method(FunctionBuilder("__init__", manager_init)
                        .doc("Derive the key and build the cipher on first use.")
                        .data(m)
                        .param("self")
                        .returns(nb::none()))
            .method(FunctionBuilder("_get_key", manager_get_key)
                        .doc("Derive the 32-byte key from the environment.\n\n"
                             "Raises:\n"
                             "    ValueError: A variable is missing, empty or not base32.")
                        .data(m)
                        .param("self")
                        .returns(bytes_t))
            .method(FunctionBuilder("encrypt", manager_encrypt)
                        .doc("Encrypt a secret.\n\n"
                             "Args:\n"
                             "    data: Text, or a dictionary stored as JSON with sorted keys.\n\n"
                             "Returns:\n"
                             "    URL-safe base64 of nonce, ciphertext and tag; empty text for\n"
                             "    an empty secret.")
                        .data(m)
                        .param("self")
                        .param("data").ann(str_or_dict)
                        .returns(str_t))
            .method(FunctionBuilder("decrypt", manager_decrypt)
                        .doc("Decrypt a secret made by encrypt.\n\n"
                             "Args:\n"
                             "    encrypted_data: The encrypted text.\n\n"
                             "Returns:\n"
                             "    The secret's text; empty text for empty input.")
                        .data(m)
                        .param("self")
                        .param("encrypted_data").ann(str_t)
                        .returns(str_t))
            .class_method(FunctionBuilder("_reset_singleton", manager_reset)
                              .doc("Forget the process-wide instance; the next construction "
                                   "derives the key again.")
                              .param("cls")
                              .returns(nb::none()))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.security.encryption_manager", exec)
