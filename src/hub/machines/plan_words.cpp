/*
 * Holds the wording of plans in five languages and fills in its placeholders. A lookup goes from
 * the key to a row, from the language code to a column of that row, and then replaces each
 * "{name}" with the value given for it. The table is built once, on first use, and only read
 * afterwards, so lookups need no lock. The column order is fixed in two places that must agree:
 * the rows and the code list in langIndex.
 */
#include "hub/machines/plan_words.h"

#include <array>
#include <map>

#include "hub/apphost/notify.h"

namespace tessary::machines {
namespace {

// The maker's web domain as the install step names it (a build setting).
constexpr const char* kMakerDomain = "vellumark.com";

using Row = std::array<std::string, 5>;  // en, zh, zh-hant, es, pt

// The map finds a row by key but sorts its keys, so the vector keeps the order in which they were
// added for planWordKeys.
struct Table {
  std::vector<std::string> keys;
  std::map<std::string, Row> rows;
  // Keys must be unique: emplace keeps the first row of a key, while the vector would list the key
  // twice. The vector takes its copy first because the next line moves the key away.
  void add(std::string key, Row row) {
    keys.push_back(key);
    rows.emplace(std::move(key), std::move(row));
  }
};

const Table& table() {
  // A function-local static is initialized exactly once even when several threads arrive together,
  // and the others wait until it is complete.
  static const Table t = [] {
    Table t;
    const std::string d = kMakerDomain;
    // The domain is joined into each language's sentence here, while the table is built, so it
    // isn't a placeholder that callers have to fill.
    t.add("link.install",
          {"Install Tessary Link on this computer: download it from " + d +
               " and check it against the published checksums.",
           "在这台电脑上安装 Tessary Link：从 " + d + " 下载，并用公布的校验和核对。",
           "在這台電腦上安裝 Tessary Link：從 " + d + " 下載，並以公布的校驗碼核對。",
           "Instalar Tessary Link en este equipo: descargarlo de " + d +
               " y comprobarlo con las sumas de verificación publicadas.",
           "Instalar o Tessary Link neste computador: baixá-lo de " + d +
               " e conferi-lo com as somas de verificação publicadas."});
    // Placeholders keep their English names in every language, since the caller passes one set of
    // values for whichever column is picked. A translated or misspelled name would reach the
    // reader with its braces.
    t.add("link.enroll",
          {"Enroll this computer with your phone as “{name}”, then send a test alert to Alerts.",
           "以“{name}”的名字把这台电脑登记到你的手机，然后向 Alerts 发送一条测试提醒。",
           "以「{name}」的名稱把這台電腦登記到你的手機，然後向 Alerts 傳送一則測試提醒。",
           "Registrar este equipo en tu teléfono como «{name}» y enviar una alerta de prueba a Alerts.",
           "Registrar este computador no seu telefone como “{name}” e enviar um alerta de teste ao Alerts."});
    t.add("check.url",
          {"Every {every}, check that {url} answers. If it doesn't, alert your phone ({sev}); when it "
           "answers again, say so.",
           "每 {every} 检查一次 {url} 是否有响应。没有响应时提醒你的手机（{sev}）；恢复响应时也告诉你。",
           "每 {every} 檢查一次 {url} 是否有回應。沒有回應時提醒你的手機（{sev}）；恢復回應時也告訴你。",
           "Cada {every}, comprobar que {url} responde. Si no, avisar a tu teléfono ({sev}); cuando "
           "vuelva a responder, decirlo.",
           "A cada {every}, verificar se {url} responde. Se não, alertar seu telefone ({sev}); quando "
           "voltar a responder, avisar."});
    // Word order differs between the languages, so the values are found by name and not by
    // position: {path} comes before {hours} in each of these, but a translation may swap them
    // without any change to the callers.
    t.add("check.fresh",
          {"Every {every}, check that something in {path} changed in the last {hours} hours. If not, "
           "alert your phone ({sev}).",
           "每 {every} 检查 {path} 中在最近 {hours} 小时内是否有变化。没有的话提醒你的手机（{sev}）。",
           "每 {every} 檢查 {path} 中在最近 {hours} 小時內是否有變化。沒有的話提醒你的手機（{sev}）。",
           "Cada {every}, comprobar que algo en {path} cambió en las últimas {hours} horas. Si no, "
           "avisar a tu teléfono ({sev}).",
           "A cada {every}, verificar se algo em {path} mudou nas últimas {hours} horas. Se não, "
           "alertar seu telefone ({sev})."});
    t.add("check.remove",
          {"Remove the check “{name}”: its line in your crontab and its script.",
           "删除检查“{name}”：它在 crontab 中的那一行和它的脚本。",
           "刪除檢查「{name}」：它在 crontab 中的那一行和它的指令碼。",
           "Quitar la comprobación «{name}»: su línea en tu crontab y su script.",
           "Remover a verificação “{name}”: a linha dela no seu crontab e o script."});
    t.add("title", {"Tessary wants to do this on your computer", "Tessary 想在你的电脑上做这件事",
                    "Tessary 想在你的電腦上做這件事", "Tessary quiere hacer esto en tu equipo",
                    "O Tessary quer fazer isto no seu computador"});
    // Sent to the approval page with {from} unfilled, as are the other page texts with
    // placeholders; the page has the plan's values and the server sends only the wording.
    t.add("asked_by", {"Asked by: {from}", "提出者：{from}", "提出者：{from}", "Lo pide: {from}",
                       "Pedido por: {from}"});
    t.add("runs", {"Exactly what runs", "实际运行的内容", "實際執行的內容", "Exactamente lo que se ejecuta",
                   "Exatamente o que é executado"});
    t.add("leaves", {"Stays afterwards: {what}", "之后保留：{what}", "之後保留：{what}",
                     "Queda después: {what}", "Fica depois: {what}"});
    t.add("code", {"Enrollment code from your phone (Alerts → Setup → Add)",
                   "手机上的登记码（Alerts → 设置 → 添加）", "手機上的登記碼（Alerts → 設定 → 新增）",
                   "Código de registro de tu teléfono (Alerts → Configuración → Añadir)",
                   "Código de registro do seu telefone (Alerts → Configuração → Adicionar)"});
    t.add("note", {"Nothing runs until you allow it. You can stop it while it runs.",
                   "在你允许之前什么都不会运行。运行时你可以随时停止。",
                   "在你允許之前什麼都不會執行。執行時你可以隨時停止。",
                   "Nada se ejecuta hasta que lo permitas. Puedes detenerlo mientras se ejecuta.",
                   "Nada é executado até você permitir. Você pode parar enquanto é executado."});
    t.add("deny", {"Don’t allow", "不允许", "不允許", "No permitir", "Não permitir"});
    t.add("allow", {"Allow", "允许", "允許", "Permitir", "Permitir"});
    t.add("stop", {"Stop", "停止", "停止", "Detener", "Parar"});
    // This key and "running", "done", "failed", "stopped", "denied" and "expired" are spelled
    // exactly like the status values in plans.cpp, so a status can serve as the key of its own
    // text. Renaming either side breaks that match.
    t.add("waiting", {"Waiting for your answer", "等待你的答复", "等待你的回覆", "Esperando tu respuesta",
                      "Aguardando sua resposta"});
    t.add("running", {"Running…", "正在运行…", "正在執行…", "Ejecutando…", "Executando…"});
    t.add("done", {"Done", "完成", "完成", "Hecho", "Concluído"});
    t.add("failed", {"Stopped at an error", "因错误而停止", "因錯誤而停止", "Se detuvo por un error",
                     "Parou em um erro"});
    t.add("stopped", {"Stopped", "已停止", "已停止", "Detenido", "Parado"});
    // Not a plan status: it words the case where the outcome is unknown, and so it must not claim
    // that nothing ran.
    t.add("lost", {"No answer came from Tessary, so it may have been done.", "Tessary 没有回应，所以可能已经完成。",
                   "Tessary 沒有回應，所以可能已經完成。",
                   "No llegó respuesta de Tessary, así que puede que ya se haya hecho.",
                   "Não veio resposta do Tessary, então pode já ter sido feito."});
    t.add("denied", {"Not allowed: nothing ran", "未允许：什么都没有运行", "未允許：什麼都沒有執行",
                     "No permitido: no se ejecutó nada", "Não permitido: nada foi executado"});
    t.add("expired", {"Expired: nothing ran", "已过期：什么都没有运行", "已過期：什麼都沒有執行",
                      "Caducado: no se ejecutó nada", "Expirado: nada foi executado"});
    // Heading of the desktop notice for a plan that waits for an answer; "notify_b" is its body,
    // where ProposePlan fills {title} with the plan's title.
    t.add("notify", {"Tessary wants to run a plan on this computer", "Tessary 想在这台电脑上运行一个计划",
                     "Tessary 想在這台電腦上執行一個計畫", "Tessary quiere ejecutar un plan en este equipo",
                     "O Tessary quer executar um plano neste computador"});
    t.add("notify_b", {"Open Tessary to see it and allow it: {title}", "打开 Tessary 查看并允许：{title}",
                       "打開 Tessary 查看並允許：{title}", "Abre Tessary para verlo y permitirlo: {title}",
                       "Abra o Tessary para ver e permitir: {title}"});
    t.add("backend.setup", {"Set up {machine} to run your apps' backends", "设置 {machine} 来运行你的应用后端",
                            "設定 {machine} 來執行你的應用程式後端",
                            "Preparar {machine} para ejecutar los backends de tus apps",
                            "Preparar {machine} para executar os backends dos seus apps"});
    t.add("backend.deploy", {"Put the backend of {app} on {machine}", "把 {app} 的后端放到 {machine} 上",
                             "把 {app} 的後端放到 {machine} 上", "Poner el backend de {app} en {machine}",
                             "Colocar o backend de {app} em {machine}"});
    t.add("backend.pair", {"Connect your phone to {machine}", "把你的手机连接到 {machine}",
                           "把你的手機連接到 {machine}", "Conectar tu teléfono a {machine}",
                           "Conectar seu telefone a {machine}"});
    // {why} is put in as plain text, like every value; nothing here escapes it for HTML or for a
    // shell.
    t.add("command", {"Run a command: {why}", "运行一条命令：{why}", "執行一條指令：{why}",
                      "Ejecutar un comando: {why}", "Executar um comando: {why}"});
    t.add("care", {"Needs care: {what}", "需要小心：{what}", "需要小心：{what}", "Con cuidado: {what}",
                   "Requer cuidado: {what}"});
    t.add("undo", {"To undo it: {how}", "撤销方法：{how}", "復原方法：{how}", "Para deshacerlo: {how}",
                   "Para desfazer: {how}"});
    t.add("no_undo", {"Tessary can't undo this one automatically.", "Tessary 无法自动撤销这一步。",
                      "Tessary 無法自動復原這一步。", "Tessary no puede deshacer esto automáticamente.",
                      "O Tessary não consegue desfazer isto automaticamente."});
    // Says that allowing also trusts the key because AnswerPlan does both on one "allow". The
    // sentence ends in a colon, so the fingerprints belong right after it.
    t.add("host_new",
          {"First connection to {alias} ({address}). Allowing this plan also trusts its key. Check the "
           "fingerprint with whoever runs that server:",
           "首次连接 {alias}（{address}）。允许这个计划也会信任它的密钥。请与该服务器的管理者核对指纹：",
           "首次連線到 {alias}（{address}）。允許這個計畫也會信任它的金鑰。請與該伺服器的管理者核對指紋：",
           "Primera conexión con {alias} ({address}). Permitir este plan también confía en su clave. "
           "Comprueba la huella con quien administra ese servidor:",
           "Primeira conexão com {alias} ({address}). Permitir este plano também confia na chave dele. "
           "Confira a impressão digital com quem administra esse servidor:"});
    // AnswerPlan saves such a permission per machine and task, and only for a plan without free
    // steps.
    t.add("always",
          {"Always allow these tasks on these machines (take it back in Settings → Machines)",
           "始终允许在这些机器上执行这些任务（可在 设置 → 机器 中撤回）",
           "一律允許在這些機器上執行這些工作（可在 設定 → 機器 中撤回）",
           "Permitir siempre estas tareas en estas máquinas (se retira en Ajustes → Máquinas)",
           "Sempre permitir estas tarefas nestas máquinas (desfaça em Configurações → Máquinas)"});
    t.add("on", {"On {machine}", "在 {machine} 上", "在 {machine} 上", "En {machine}", "Em {machine}"});
    // Heading of the notice for a plan that started by itself under saved rules; its body is the
    // bare plan title.
    t.add("auto_n", {"Tessary ran a plan you always allow", "Tessary 运行了一个你始终允许的计划",
                     "Tessary 執行了一個你一律允許的計畫", "Tessary ejecutó un plan que siempre permites",
                     "O Tessary executou um plano que você sempre permite"});
    // Used by AnswerPlan as the error of a refused "allow", so this refusal comes in the desk's
    // language.
    t.add("code_need", {"Type the enrollment code first.", "请先输入登记码。", "請先輸入登記碼。",
                        "Escribe primero el código de registro.", "Digite primeiro o código de registro."});
    return t;
  }();
  return t;
}

// Gives the column of a language in a Row, so this list must keep the order of the rows. The match
// is exact: "es" gives 3, while "ES", "es-MX" or an empty code gives 0, which is English.
size_t langIndex(const std::string& lang) {
  static const std::array<const char*, 5> codes = {"en", "zh", "zh-hant", "es", "pt"};
  for (size_t i = 0; i < codes.size(); ++i) {
    if (lang == codes[i]) return i;
  }
  return 0;
}

// The search goes on behind the inserted value, so a value that contains its own placeholder is
// not replaced again and the loop ends. The text searched for must not be empty; the one caller
// always passes at least the two braces.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// For example, language "pt", key "on" and machine "nas" pick column 4, "Em {machine}", and give
// "Em nas"; language "fr" falls to column 0 and gives "On nas".
std::string planWordIn(const std::string& lang, const std::string& key,
                       std::initializer_list<std::pair<const char*, std::string>> values) {
  auto it = table().rows.find(key);
  if (it == table().rows.end()) return "";
  std::string text = it->second[langIndex(lang)];
  // A row with fewer than five texts leaves its last columns empty, and those languages then show
  // English.
  if (text.empty()) text = it->second[0];
  // Each pair works on the result of the one before, so a value that contains a later pair's
  // placeholder gets that replaced too. A placeholder without a pair stays in the text.
  for (const auto& [name, value] : values) replaceAll(text, std::string("{") + name + "}", value);
  return text;
}

std::string planWord(const std::string& key,
                     std::initializer_list<std::pair<const char*, std::string>> values) {
  // The language is asked for on each call and not stored here.
  return planWordIn(apphost::deskLang(), key, values);
}

std::vector<std::string> planWordKeys() { return table().keys; }

}  // namespace tessary::machines
