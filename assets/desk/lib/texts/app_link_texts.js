// The words of the "Name & link" dialog in the desk's five languages (en,
// zh, zh-hant, es, pt), joined into the desk's table of texts.
export const APP_LINK_TEXTS = {
  link_button: ["Name & link", "名称和链接", "名稱和連結", "Nombre y enlace", "Nome e link"],
  link_title: ["Name & link: {name}", "名称和链接：{name}", "名稱和連結：{name}", "Nombre y enlace: {name}", "Nome e link: {name}"],
  link_name: ["Name", "名称", "名稱", "Nombre", "Nome"],
  link_link: ["Link", "链接", "連結", "Enlace", "Link"],
  link_about: ["The link is the app's address; its old link keeps leading here.", "链接是应用的地址；旧链接仍会转到这里。", "連結是應用程式的位址；舊連結仍會轉到這裡。", "El enlace es la dirección de la app; el enlace antiguo sigue llevando aquí.", "O link é o endereço do app; o link antigo continua levando até aqui."],
  link_bad: ["a link may only have lowercase letters, digits and single hyphens (my-app-2)", "链接只能包含小写字母、数字和单个连字符（my-app-2）", "連結只能包含小寫字母、數字和單個連字號（my-app-2）", "un enlace solo puede tener minúsculas, dígitos y guiones sueltos (my-app-2)", "um link só pode ter letras minúsculas, dígitos e hífens simples (my-app-2)"],
  link_long: ["a link has at most {n} characters", "链接最多 {n} 个字符", "連結最多 {n} 個字元", "un enlace tiene como máximo {n} caracteres", "um link tem no máximo {n} caracteres"],
  link_name_long: ["a name has at most {n} characters", "名称最多 {n} 个字符", "名稱最多 {n} 個字元", "un nombre tiene como máximo {n} caracteres", "um nome tem no máximo {n} caracteres"],
  link_free: ["This link is free.", "这个链接可以使用。", "這個連結可以使用。", "Este enlace está libre.", "Este link está livre."],
  link_checking: ["Checking…", "正在检查…", "正在檢查…", "Comprobando…", "Verificando…"],
  link_save: ["Save", "保存", "儲存", "Guardar", "Salvar"],
  link_cancel: ["Cancel", "取消", "取消", "Cancelar", "Cancelar"],
  link_saved: ["{name} is now at {url}", "{name} 现在位于 {url}", "{name} 現在位於 {url}", "{name} ahora está en {url}", "{name} agora está em {url}"],
};
