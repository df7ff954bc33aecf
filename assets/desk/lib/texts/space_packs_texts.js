// The words of the Gallery's space packs on the desk, in the desk's five
// languages (en, zh, zh-hant, es, pt), joined into the desk's table of texts.
export const SPACE_PACKS_TEXTS = {
  packs_button: ["Spaces from the Gallery", "来自 Gallery 的空间", "來自 Gallery 的空間", "Espacios de la Gallery", "Espaços da Gallery"],
  packs_title: ["Ready-made spaces", "现成的空间", "現成的空間", "Espacios listos", "Espaços prontos"],
  packs_loading: ["Asking the Gallery…", "正在询问 Gallery…", "正在詢問 Gallery…", "Preguntando a la Gallery…", "Perguntando à Gallery…"],
  packs_none: ["The Gallery offers no spaces yet.", "Gallery 还没有提供空间。", "Gallery 還沒有提供空間。", "La Gallery aún no ofrece espacios.", "A Gallery ainda não oferece espaços."],
  packs_error: ["The Gallery's spaces could not be read.", "无法读取 Gallery 的空间。", "無法讀取 Gallery 的空間。", "No se pudieron leer los espacios de la Gallery.", "Não foi possível ler os espaços da Gallery."],
  packs_use: ["Use", "使用", "使用", "Usar", "Usar"],
  packs_in_use: ["In use", "使用中", "使用中", "En uso", "Em uso"],
  packs_close: ["Close", "关闭", "關閉", "Cerrar", "Fechar"],
  packs_apps: ["{n} apps", "{n} 个应用", "{n} 個應用程式", "{n} apps", "{n} apps"],
  packs_apps_one: ["{n} app", "{n} 个应用", "{n} 個應用程式", "{n} app", "{n} app"],
  packs_failed: ["Apps that could not be installed: {n}.", "无法安装的应用：{n} 个。", "無法安裝的應用程式：{n} 個。", "Apps que no se pudieron instalar: {n}.", "Apps que não puderam ser instalados: {n}."],
  packs_stepped: ["{name} now has the pack's newest version.", "{name} 已更新为该包的最新版本。", "{name} 已更新為該套件的最新版本。", "{name} ya tiene la versión más nueva del paquete.", "{name} agora tem a versão mais nova do pacote."],
  pack_reset: ["Reset to the pack", "重置为包的样子", "重設為套件的樣子", "Restablecer al paquete", "Redefinir para o pacote"],
  pack_reset_q: ["Put {name} back as its pack has it? Undo brings back your groups.", "将 {name} 恢复为包中的样子？撤销可以找回你的分组。", "將 {name} 恢復為套件中的樣子？復原可以找回你的群組。", "¿Dejar {name} como lo trae su paquete? Deshacer recupera tus grupos.", "Deixar {name} como o pacote o traz? Desfazer traz seus grupos de volta."],
  pack_undo: ["Undo the reset", "撤销重置", "復原重設", "Deshacer el restablecimiento", "Desfazer a redefinição"],
  pack_own: ["Make it my own", "变成我自己的", "變成我自己的", "Hacerlo mío", "Torná-lo meu"],
};
