// The words of the new-site dialog and a site space's map in the desk's
// five languages (en, zh, zh-hant, es, pt), joined into the desk's table.
export const SITE_TEXTS = {
  site_new_button: ["+ Website", "+ 网站", "+ 網站", "+ Sitio web", "+ Site"],
  site_new_title: ["A new website", "新网站", "新網站", "Un sitio web nuevo", "Um site novo"],
  site_new_name: ["Name", "名称", "名稱", "Nombre", "Nome"],
  site_new_kind: ["Kind of site", "网站类型", "網站類型", "Tipo de sitio", "Tipo de site"],
  site_new_no_kind: ["Just a page (no kind)", "只有一个页面（无类型）", "只有一個頁面（無類型）", "Solo una página (sin tipo)", "Só uma página (sem tipo)"],
  site_new_look: ["Look", "外观", "外觀", "Aspecto", "Visual"],
  site_new_pages: ["Pages: {pages}", "页面：{pages}", "頁面：{pages}", "Páginas: {pages}", "Páginas: {pages}"],
  site_new_make: ["Make the site", "创建网站", "建立網站", "Crear el sitio", "Criar o site"],
  site_new_cancel: ["Cancel", "取消", "取消", "Cancelar", "Cancelar"],
  site_map_title: ["Site map", "网站地图", "網站地圖", "Mapa del sitio", "Mapa do site"],
  site_map_menu: ["In the menu", "菜单中", "選單中", "En el menú", "No menu"],
  site_map_other: ["Other pages", "其他页面", "其他頁面", "Otras páginas", "Outras páginas"],
  site_map_planned: ["To write", "待编写", "待撰寫", "Por escribir", "A escrever"],
  site_map_look: ["Look", "外观", "外觀", "Aspecto", "Visual"],
  site_map_no_look: ["No site.css yet", "还没有 site.css", "還沒有 site.css", "Aún no hay site.css", "Ainda sem site.css"],
  site_map_data: ["Data", "数据", "資料", "Datos", "Dados"],
  site_map_links: ["links to {pages}", "链接到 {pages}", "連結到 {pages}", "enlaza a {pages}", "leva a {pages}"],
  site_map_empty: ["No pages written yet.", "还没有写好的页面。", "還沒有寫好的頁面。", "Aún no hay páginas escritas.", "Ainda não há páginas escritas."],
};
