namespace standin {
const char* Version() { return "0.1"; }
}  // namespace standin
